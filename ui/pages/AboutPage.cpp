#include "AboutPage.h"

#include "ResStrs.h"
#include "UrlOpener.h"
#include "ui_AboutPage.h"

#include <QMouseEvent>

namespace usbkey {

AboutPage::AboutPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::AboutPage>()) {
    m_ui->setupUi(this);
    m_ui->Label19->installEventFilter(this);
    m_ui->Label20->installEventFilter(this);
}

AboutPage::~AboutPage() = default;

void AboutPage::ApplyLanguageTexts() {
    m_ui->Label17->setText(ResStr(Res::About_Form_Label_URL));
    m_ui->Label18->setText(ResStr(Res::About_Form_Label_Email));
    m_ui->Label15->setText(ResStr(Res::About_Form_label_CopyRight));
    m_ui->Label20->setText(ResStr(Res::About_Form_Label_URL_Info));
    m_ui->Label19->setText(ResStr(Res::About_Form_Label_Email_Info));
    m_ui->label_language->setText(ResStr(Res::Config_Form_Language));
}

void AboutPage::Label19Click() {
    OpenAddress(QStringLiteral("mailto:") + m_ui->Label19->text());
}

void AboutPage::Label20Click() {
    const QString address = m_ui->Label20->text();
    if (!OpenAddress(address)) {
        StartProgram(QString::fromUtf16(kSystemBrowser), {address});
    }
}

bool AboutPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == m_ui->Label19) {
            Label19Click();
            return true;
        }
        if (watched == m_ui->Label20) {
            Label20Click();
            return true;
        }
    }
    return TPage::eventFilter(watched, event);
}

} // namespace usbkey
