#include "LoginPage.h"

#include "Application.h"
#include "CallRVZ8ProApis.h"
#include "CertPage.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PinCheck.h"
#include "ResStrs.h"
#include "UiText.h"
#include "ui_LoginPage.h"

#include <QAction>
#include <QKeyEvent>
#include <QShortcut>

namespace usbkey {

LoginPage::LoginPage(TMainForm& main)
    : TPage(main), Aclogout(MakeAction("Aclogout", "Cert_Btn")), AcLogin(MakeAction("AcLogin", "RPC_Btn")),
      AcCancel(MakeAction("AcCancel", "RPC_Btn")), m_ui(std::make_unique<Ui::LoginPage>()) {
    m_ui->setupUi(this);
    m_ui->Image2->setPixmap(QPixmap(QStringLiteral(":/images/login.png")));
    m_pinPalette = m_ui->edtUPIN->palette();

    TMainForm::BindButton(m_ui->btnlogon, AcLogin);
    TMainForm::BindButton(m_ui->RzButton3, AcCancel);
    connect(AcLogin, &QAction::triggered, this, Reported(this, &LoginPage::AcLoginExecute));
    connect(AcCancel, &QAction::triggered, this, Reported(this, &LoginPage::AcCancelExecute));
    connect(Aclogout, &QAction::triggered, this, Reported(this, &LoginPage::AclogoutExecute));
    m_main.RegisterActionUpdate(this, [this] { AcLoginUpdate(); });

    // The cancel button is the page's cancel button: Escape runs it while the page is shown,
    // wherever in the window the focus is.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &m_main);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_main.CurrentPage() == TMainForm::PageLogin) {
            AcCancel->trigger();
        }
    });

    connect(m_ui->edtUPIN, &QLineEdit::textChanged, this, &LoginPage::UpdatePinCounter);
    m_ui->edtUPIN->installEventFilter(this);
}

LoginPage::~LoginPage() = default;

void LoginPage::ApplyLanguageTexts() {
    AcLogin->setText(ResStr(Res::Login_Form_btn_OK));
    AcCancel->setText(ResStr(Res::C_Btn_Cancel));
    Aclogout->setText(ResStr(Res::K_Logout));
    m_ui->Label14->setText(WithColon(ResStr(Res::Login_Form_label_keyname)));
    m_ui->RzLabel1->setText(WithColon(ResStr(Res::Lonin_Form_lable_Key)));
}

void LoginPage::UpdatePinCounter() {
    m_ui->Label10->setText(QString::number(m_ui->edtUPIN->text().size()));
}

bool LoginPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_ui->edtUPIN) {
        switch (event->type()) {
        case QEvent::FocusIn: {
            QPalette yellow = m_pinPalette;
            yellow.setColor(QPalette::Base, Qt::yellow);
            m_ui->edtUPIN->setPalette(yellow);
            // The PIN is not selected on entry (the line edit would select it on Tab).
            QMetaObject::invokeMethod(m_ui->edtUPIN, &QLineEdit::deselect, Qt::QueuedConnection);
            break;
        }
        case QEvent::FocusOut:
            m_ui->edtUPIN->setPalette(m_pinPalette);
            break;
        case QEvent::KeyPress: {
            const auto* press = static_cast<QKeyEvent*>(event);
            // Enter logs in at once, even with a PIN too short for the button. A held-down
            // key does not: its repeats would dismiss each refusal and try again until the
            // PIN is blocked.
            if ((press->key() == Qt::Key_Return || press->key() == Qt::Key_Enter) && !press->isAutoRepeat()) {
                AcLoginExecute();
            }
            break;
        }
        default:
            break;
        }
    }
    return TPage::eventFilter(watched, event);
}

void LoginPage::AcLoginUpdate() {
    if (m_ui->edtUPIN->text().isEmpty()) {
        m_ui->edtUPIN->setFocus();
    }
    AcLogin->setEnabled(m_ui->edtUPIN->text().size() > 3);
}

void LoginPage::AcLoginExecute() {
    const int32_t key = m_keys.CurKeyIndex;
    PinCheck check(m_main, key, kPinTypeUser,
                   {[](int32_t tries) {
                        return tries > 0 ? ResStr(Res::K_PIN_Error) + u'\r' +
                                               FormatCount(ResStr(Res::K_Try_Time), tries)
                                         : ResStr(Res::K_Dead);
                    },
                    // An absent or blank key, or a try the key could not count, is no wrong
                    // PIN: say what failed rather than "locked".
                    PinCheck::FailureWithCode(Res::Change_No)});
    if (check.Blocked() || !check.Passes(m_ui->edtUPIN->text())) {
        return;
    }
    m_keys.KeyLoginState[key] = KeyList::LoggedIn;
    m_main.ShowPage(TMainForm::PageCert);
    m_main.FillCertTree(key);
    // Told once per login, not at every rebuild of the tree.
    m_main.certPage()->NotifyExpiringCerts();
    m_main.UpdateCertActions();
}

void LoginPage::AcCancelExecute() {
    m_ui->edtUPIN->clear();
}

void LoginPage::AclogoutExecute() {
    KeyLogout(m_keys.CurKeyIndex);
    m_keys.KeyLoginState[m_keys.CurKeyIndex] = KeyList::Connected;
    m_main.ShowPage(TMainForm::PageLogin);
}

} // namespace usbkey
