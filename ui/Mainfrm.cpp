#include "Mainfrm.h"

#include "ui_Mainfrm.h"

#include "CallRVZ8ProApis.h"
#include "MessageBoxes.h"
#include "ResStrs.h"

#include <QShowEvent>

namespace usbkey {

namespace {
constexpr int kClientWidth = 674;
constexpr int kClientHeight = 432;

// Four numbers joined by full stops, as a file version reads.
QString VersionText() {
    QStringList parts = QStringLiteral(USBKEY_VERSION).split(u'.');
    while (parts.size() < 4) {
        parts.append(QStringLiteral("0"));
    }
    return parts.mid(0, 4).join(u'.');
}
} // namespace

QString MainWindowCaption() { return ResStr(Res::P_Caption) + QStringLiteral("  V") + VersionText(); }

TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_ui(std::make_unique<Ui::TMainForm>()), m_closeProject(new QTimer(this)) {
    m_ui->setupUi(this);
    setFixedSize(kClientWidth, kClientHeight);
    setWindowTitle(MainWindowCaption());

    m_closeProject->setObjectName(QStringLiteral("TCloseProject"));
    m_closeProject->setInterval(500);
    m_closeProject->setSingleShot(false);
    connect(m_closeProject, &QTimer::timeout, this, &TMainForm::TCloseProjectTimer);

    m_ui->RPC->setCurrentIndex(0);
    m_ui->label_language->setVisible(true);
    m_ui->cbLanguageID->setVisible(true);
    BuildTreeRoots();
}

TMainForm::~TMainForm() = default;

void TMainForm::SelectLanguageItem(int languageId) {
    m_ui->cbLanguageID->setCurrentIndex(languageId == kLanguageEnglish ? 1 : 0);
}

void TMainForm::BuildTreeRoots() {
    m_ui->tv->clear();
    for (const Res::Key key : {Res::Main_Form_Treeview, Res::Main_Form_PopupMenu_CheceSystem,
                               Res::Main_Form_PopupMenu_About}) {
        auto* item = new QTreeWidgetItem(m_ui->tv, QStringList{ResStr(key)});
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    }
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_shown && !event->spontaneous()) {
        m_shown = true;
        FormShow();
    }
}

void TMainForm::FormShow() {
    if (InitTokenLibrary(ResStr(Res::PKCS11Name)) != 0) {
        m_tokenLibReady = false;
        m_closeProject->start();
        return;
    }
    m_tokenLibReady = true;
}

void TMainForm::TCloseProjectTimer() {
    m_closeProject->stop();
    ShowInfo(this, ResStr(Res::K_pkcs11Init_Error));
    close();
}

} // namespace usbkey
