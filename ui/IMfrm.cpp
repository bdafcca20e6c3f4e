/*
 * Lets the user pick a PKCS#12 or certificate file and the container for it, and parses a PKCS#12
 * file before closing with OK. A path from the file dialog or from a drop goes through
 * ApplyFileRule, which decides whether the password field is in use. btnOKClick then checks the
 * file, sets m_importKind and parses if needed. m_pfxParsed records that the token library holds
 * parsed content; the destructor releases it unless TakeParsedPfx cleared the flag, so a caller
 * that imports calls that before the dialog goes.
 */
#include "IMfrm.h"

#include "CallRVZ8ProApis.h"
#include "CertSteps.h"
#include "FileDialogs.h"
#include "MessageBoxes.h"
#include "ResStrs.h"
#include "UiText.h"
#include "ui_IMfrm.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QUuid>
#include <utility>

namespace usbkey {

TIMForm::TIMForm(QWidget* owner) : QDialog(owner), m_ui(std::make_unique<Ui::TIMForm>()) {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(374, 387);
    m_ui->edtpwd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    // Taken while the field has its normal colours. SetPasswordEnabled starts from this copy each
    // time, so the button colour of a disabled field does not carry over into an enabled one.
    m_passwordPalette = m_ui->edtpwd->palette();

    connect(m_ui->btnpath, &QPushButton::clicked, this, &TIMForm::btnpathClick);
    connect(m_ui->btnRandom, &QPushButton::clicked, this, &TIMForm::btnRandomClick);
    connect(m_ui->btnOK, &QPushButton::clicked, this, &TIMForm::btnOKClick);
    connect(m_ui->btnNO, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->rb1, &QRadioButton::clicked, this, &TIMForm::rb1Click);
    connect(m_ui->rb2, &QRadioButton::clicked, this, &TIMForm::rb2Click);
    connect(m_ui->edtContname, &QLineEdit::textChanged, this, &TIMForm::edtContnameChange);
    connect(m_ui->edtpwd, &QLineEdit::textChanged, this, &TIMForm::edtpwdChange);
    m_ui->edtpwd->installEventFilter(this);
    m_ui->edtPath->installEventFilter(this);
}

TIMForm::~TIMForm() {
    // The password is not needed once the file is parsed; leave no copy in the field.
    m_ui->edtpwd->clear();
    // Cancelled, or refused by the page: no import follows, so the key goes now rather
    // than at the next parse.
    if (m_pfxParsed) {
        ReleaseParsedPfx();
    }
}

void TIMForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show event comes again when the dialog is hidden and shown. Without the flag FormShow
    // would run again and disable OK and the password field although a file is already chosen.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TIMForm::FormShow() {
    setWindowTitle(ResStr(Res::Main_Form_btn_Import));
    bool sizeOk = false;
    const int size = ResStr(Res::FontSize).toInt(&sizeOk);
    // A size that is not a whole number keeps the main window's font rather than failing
    // the import before it starts.
    if (sizeOk && size > 0) {
        setFont(QFont(ResStr(Res::FontName), size));
    }
    m_ui->GroupBox3->setTitle(ResStr(Res::Import_Form_GroupBox1));
    m_ui->btnpath->setText(ResStr(Res::Import_Form_Btn_Load));
    m_ui->Label2->setText(WithColon(ResStr(Res::Import_Form_Lable_Pwd)));
    m_ui->GroupBox1->setTitle(ResStr(Res::Import_Form_GroupBox2));
    m_ui->rb1->setText(ResStr(Res::Import_Form_RBtn_New));
    m_ui->btnRandom->setText(ResStr(Res::Import_Form_Btn_Random));
    m_ui->rb2->setText(ResStr(Res::Import_Form_RBtn_Old));
    m_ui->GroupBox2->setTitle(ResStr(Res::Import_Form_GroupBox3));
    m_ui->rb3->setText(ResStr(Res::Import_Form_RBtn_CertMode1));
    m_ui->rb4->setText(ResStr(Res::Import_Form_RBtn_CertMode2));
    m_ui->btnOK->setText(ResStr(Res::C_Btn_Confirm));
    m_ui->btnNO->setText(ResStr(Res::C_Btn_Cancel));

    m_ui->btnOK->setEnabled(false);
    SetPasswordEnabled(false);
    m_ui->btnRandom->setEnabled(m_ui->rb1->isChecked());
    // Only the path field takes drops, not the rest of the dialog.
    m_ui->edtPath->setAcceptDrops(true);
    setAcceptDrops(false);
}

void TIMForm::SetPasswordEnabled(bool enabled) {
    m_ui->edtpwd->setEnabled(enabled);
    // Enabled it has the colour of an input field, disabled the colour of a button face.
    QPalette palette = m_passwordPalette;
    if (!enabled) {
        palette.setColor(QPalette::Base, palette.color(QPalette::Active, QPalette::Button));
        palette.setColor(QPalette::Disabled, QPalette::Base,
                         palette.color(QPalette::Active, QPalette::Button));
    }
    m_ui->edtpwd->setPalette(palette);
}

bool TIMForm::IsCertFilePath(const QString& path) {
    // The qualified name reaches the free function; unqualified, the call would find this member
    // and recurse without end.
    return usbkey::IsCertFilePath(path);
}

void TIMForm::ApplyFileRule(const QString& path) {
    m_ui->edtPath->setText(path);
    if (IsCertFilePath(path)) {
        SetPasswordEnabled(false);
    } else {
        SetPasswordEnabled(true);
        m_ui->edtpwd->setFocus();
    }
    // An existing container needs no typed name, so a file is enough to enable OK. For a new
    // container OK follows the name field, through edtContnameChange.
    if (m_ui->rb2->isChecked()) {
        m_ui->btnOK->setEnabled(true);
    }
}

void TIMForm::btnpathClick() {
    const QString path = ChooseOpenFile(this, QStringLiteral("Cert file (*.pfx *.p12 *.p7b)"));
    if (!path.isEmpty()) {
        ApplyFileRule(QFileInfo(path).absoluteFilePath());
    }
}

// Each existing file goes through the rule in turn, so the last one stays. Dropping a.cer and
// b.pfx in that order leaves b.pfx in the path field and the password field enabled. Folders and
// missing paths are passed over.
void TIMForm::DropFiles(const QStringList& paths) {
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.exists() && !info.isDir()) {
            ApplyFileRule(info.absoluteFilePath());
        }
    }
}

bool TIMForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_ui->edtPath) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (drag->mimeData()->hasUrls()) {
                drag->acceptProposedAction();
            } else {
                drag->ignore();
            }
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            QStringList paths;
            for (const QUrl& url : drop->mimeData()->urls()) {
                if (url.isLocalFile()) {
                    paths << url.toLocalFile();
                }
            }
            drop->acceptProposedAction();
            DropFiles(paths);
            // Returning true keeps the event from the line edit, which would otherwise handle the
            // drop itself as text.
            return true;
        }
        default:
            break;
        }
    } else if (watched == m_ui->edtpwd) {
        // Focus events are only observed here and still go on to the field. While it has the
        // focus, Label1 shows the number of characters typed.
        if (event->type() == QEvent::FocusIn) {
            edtpwdEnter();
        } else if (event->type() == QEvent::FocusOut) {
            edtpwdExit();
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TIMForm::btnRandomClick() {
    m_ui->edtContname->setText(QUuid::createUuid().toString(QUuid::WithBraces).toUpper());
}

// Blanks count as text here: a name of three spaces enables OK, but btnOKClick trims the name of a
// new container and refuses it.
void TIMForm::edtContnameChange() {
    m_ui->btnOK->setEnabled(!m_ui->edtContname->text().isEmpty());
}

void TIMForm::rb1Click() {
    const bool newContainer = m_ui->rb1->isChecked();
    m_ui->edtContname->setEnabled(newContainer);
    m_ui->btnRandom->setEnabled(newContainer);
    m_ui->cbContName->setEnabled(!newContainer);
    m_ui->btnOK->setEnabled(!m_ui->edtContname->text().isEmpty());
}

void TIMForm::rb2Click() {
    const bool existing = m_ui->rb2->isChecked();
    m_ui->edtContname->setEnabled(!existing);
    m_ui->cbContName->setEnabled(existing);
    m_ui->btnOK->setEnabled(true);
}

void TIMForm::edtpwdChange() {
    m_ui->Label1->setText(QString::number(m_ui->edtpwd->text().size()));
}
void TIMForm::edtpwdEnter() {
    edtpwdChange();
}
void TIMForm::edtpwdExit() {
    m_ui->Label1->clear();
}

// Each return before accept() keeps the dialog open with its input, so the user can correct it and
// press OK again; a PKCS#12 file is then parsed anew.
void TIMForm::btnOKClick() {
    const QString path = m_ui->edtPath->text();
    if (CheckImportFile(path, ImportFileKindOf(path)) == ImportFileCheck::Missing) {
        ShowInfo(this, ResStr(Res::I_SelectCert));
        return;
    }
    if (IsCertFilePath(path)) {
        m_importKind = kImportCertFile;
        // A PKCS#12 file parsed by an earlier OK is not what will be imported.
        if (std::exchange(m_pfxParsed, false)) {
            ReleaseParsedPfx();
        }
    } else {
        m_importKind = kImportPfx;
        int32_t parsed = 0;
        // A parse drops what the library held, whatever its outcome.
        const int32_t status = ParsePfxFile(path, m_ui->edtpwd->text(), parsed);
        // Set before the outcome is reported, so the early returns below leave the flag in step
        // with the library. Only status 0 together with a non-zero parsed counts as held content.
        m_pfxParsed = status == 0 && parsed != 0;
        if (status != 0) {
            ShowInfo(this, ResStr(Res::I_CertPINError));
            m_ui->edtpwd->setFocus();
            return;
        }
        if (parsed == 0) {
            ShowInfo(this, ResStr(Res::I_CertFileError));
            return;
        }
    }
    // A PKCS#12 file is already parsed at this point. A refusal leaves m_pfxParsed set, so the
    // next OK or the destructor deals with what the library holds.
    if (m_ui->rb1->isChecked() && m_ui->edtContname->text().trimmed().isEmpty()) {
        ShowInfo(this, ResStr(Res::K_Cont_NullName));
        return;
    }
    accept();
}

} // namespace usbkey
