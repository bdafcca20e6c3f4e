/*
 * Collects what a certificate request needs, and shows the finished request for saving or copying.
 * TKeyGenForm gathers the container, key kind, key type and subject; its getters read the widgets
 * directly, so the form must still exist when they are called. The OK button and the optional send
 * button both end in btnOKClick, which accepts only after its checks, and m_send tells which one
 * was pressed. TRequestForm shows the PEM text and saves it through SaveRequest. TEnrolSecretForm
 * asks for a secret, which TakeSecret hands over once.
 */
#include "KeyGenForm.h"

#include "CertSteps.h"
#include "CodePage.h"
#include "FileDialogs.h"
#include "MessageBoxes.h"
#include "RegularFile.h"
#include "ResStrs.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <initializer_list>

namespace usbkey {

namespace {

// A size that is not a positive whole number leaves the widget's font alone: "10" sets the table's
// font at 10 points, while "0" or an empty text sets nothing.
void ApplyLanguageFont(QWidget* widget) {
    bool sizeOk = false;
    const int size = ResStr(Res::FontSize).toInt(&sizeOk);
    if (sizeOk && size > 0) {
        widget->setFont(QFont(ResStr(Res::FontName), size));
    }
}

// The fields of a group go on a plain widget inside it: a field whose parent is the group
// would be named after the group's title by screen readers, not after its own label.
QWidget* FieldsOf(QGroupBox* group) {
    auto* layout = new QVBoxLayout(group);
    auto* fields = new QWidget(group);
    layout->addWidget(fields);
    return fields;
}

} // namespace

// keyGenTypes is a set of bits: an entry is listed, in table order, when it shares a bit with the
// set, and 0 gives an empty list. The constructor fills cbKeyType by the same test, so change both
// together.
QStringList TKeyGenForm::KeyTypeNames(int32_t keyGenTypes) {
    QStringList names;
    for (const KeyGenTypeName& entry : KeyGenTypeNames()) {
        if ((keyGenTypes & entry.type) != 0) {
            names << QString::fromLatin1(entry.label);
        }
    }
    return names;
}

// preselected is an index into containers; a value outside the list, such as -1, leaves the new
// container chosen.
TKeyGenForm::TKeyGenForm(QWidget* owner, const QStringList& containers, int preselected, int32_t keyGenTypes,
                         const KindHeld& held)
    : QDialog(owner), m_held(held) {
    setObjectName(QStringLiteral("TKeyGenForm"));
    setWindowTitle(ResStr(Res::K_Gen_Title));
    ApplyLanguageFont(this);
    auto* layout = new QVBoxLayout(this);

    auto* containerBox = new QGroupBox(ResStr(Res::Import_Form_GroupBox2), this);
    QWidget* containerFields = FieldsOf(containerBox);
    auto* containerLayout = new QFormLayout(containerFields);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    // Radio buttons exclude one another within the same parent, so this pair and the key kind pair
    // below need different parents.
    rbNew = new QRadioButton(ResStr(Res::Import_Form_RBtn_New), containerFields);
    rbExisting = new QRadioButton(ResStr(Res::Import_Form_RBtn_Old), containerFields);
    edtContainer = new QLineEdit(containerFields);
    edtContainer->setObjectName(QStringLiteral("edtGenContainer"));
    cbContainer = new QComboBox(containerFields);
    cbContainer->setObjectName(QStringLiteral("cbGenContainer"));
    cbContainer->addItems(containers);
    // A field beside a radio button has no label of its own: it carries its name itself.
    edtContainer->setAccessibleName(ResStr(Res::K_Gen_Container_Name));
    cbContainer->setAccessibleName(ResStr(Res::K_Gen_Existing_Name));
    containerLayout->addRow(rbNew, edtContainer);
    containerLayout->addRow(rbExisting, cbContainer);
    layout->addWidget(containerBox);

    auto* keyBox = new QGroupBox(ResStr(Res::K_Gen_Type), this);
    auto* keyLayout = new QHBoxLayout(keyBox);
    rbExchange = new QRadioButton(ResStr(Res::K_Cert_mode1), keyBox);
    rbSignature = new QRadioButton(ResStr(Res::K_Cert_mode2), keyBox);
    auto* keyTypeField = new QWidget(keyBox);
    auto* keyTypeLayout = new QHBoxLayout(keyTypeField);
    keyTypeLayout->setContentsMargins(0, 0, 0, 0);
    cbKeyType = new QComboBox(keyTypeField);
    keyTypeLayout->addWidget(cbKeyType);
    cbKeyType->setObjectName(QStringLiteral("cbKeyType"));
    cbKeyType->setAccessibleName(ResStr(Res::K_Gen_Type));
    for (const KeyGenTypeName& entry : KeyGenTypeNames()) {
        if ((keyGenTypes & entry.type) != 0) {
            // The type travels as the item's data; KeyType reads it from there, not from the
            // label.
            cbKeyType->addItem(QString::fromLatin1(entry.label), entry.type);
        }
    }
    keyLayout->addWidget(rbExchange);
    keyLayout->addWidget(rbSignature);
    keyLayout->addWidget(keyTypeField);
    layout->addWidget(keyBox);

    auto* subjectBox = new QGroupBox(ResStr(Res::K_Gen_Subject), this);
    QWidget* subjectFields = FieldsOf(subjectBox);
    auto* subjectLayout = new QFormLayout(subjectFields);
    subjectLayout->setContentsMargins(0, 0, 0, 0);
    const auto field = [&](Res::Key label, const char* name, int length) {
        auto* edit = new QLineEdit(subjectFields);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setMaxLength(length);
        edit->setAccessibleName(ResStr(label));
        subjectLayout->addRow(ResStr(label), edit);
        return edit;
    };
    edtCommonName = field(Res::K_Gen_CN, "edtCommonName", kSubjectNameFieldLength);
    edtOrganisation = field(Res::K_Gen_O, "edtOrganisation", kSubjectNameFieldLength);
    edtUnit = field(Res::K_Gen_OU, "edtUnit", kSubjectNameFieldLength);
    edtEmail = field(Res::K_Gen_Email, "edtEmail", kSubjectEmailLength);
    layout->addWidget(subjectBox);

    // Said before anything is made: Generate leaves a key pair on the key, whatever becomes
    // of the request shown after it.
    lblNote = new QLabel(ResStr(Res::K_Gen_Note), this);
    lblNote->setObjectName(QStringLiteral("lblGenNote"));
    lblNote->setWordWrap(true);
    layout->addWidget(lblNote);

    auto* buttons = new QDialogButtonBox(this);
    m_buttons = buttons;
    btnOK = buttons->addButton(ResStr(Res::K_Gen_OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(ResStr(Res::C_Btn_Cancel), QDialogButtonBox::RejectRole);
    // m_send is written at each press, before the checks. A send that a check refused is therefore
    // forgotten when the user presses this button next.
    connect(btnOK, &QPushButton::clicked, this, [this] {
        m_send = false;
        btnOKClick();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The selected container when one of its kinds is empty, else a new container: Generate
    // pressed at once never replaces anything.
    rbNew->setChecked(true);
    rbSignature->setChecked(true);
    if (containers.isEmpty()) {
        rbExisting->setEnabled(false);
    } else if (preselected >= 0 && preselected < containers.size()) {
        // The index is set first because Held asks about the container that cbContainer shows.
        // With both kinds held, the form stays on a new container.
        cbContainer->setCurrentIndex(preselected);
        if (!Held(kCertKindExchange) || !Held(kCertKindSignature)) {
            rbExisting->setChecked(true);
            ChooseEmptyKind();
        }
    }
    // Connected after the starting choices are made, so those do not run the slots; the call below
    // brings the fields in line. toggled on rbNew covers both directions of the choice. setChecked
    // does not fire clicked, nor setCurrentIndex activated, so a kind set by code is not moved by
    // ChooseEmptyKind.
    connect(rbNew, &QRadioButton::toggled, this, &TKeyGenForm::ContainerChoiceChanged);
    connect(rbExisting, &QRadioButton::clicked, this, &TKeyGenForm::ChooseEmptyKind);
    connect(cbContainer, &QComboBox::activated, this, &TKeyGenForm::ChooseEmptyKind);
    ContainerChoiceChanged();
    resize(460, sizeHint().height());
}

// Reuses the form for a given container and kind, leaving only the subject to fill in. The
// container is the single entry and is preselected, and with no held callback the constructor
// chooses the existing container. Disabled widgets still report their values, so ContainerName and
// Kind return what was passed in, and btnOKClick asks for no container name.
std::unique_ptr<TKeyGenForm> TKeyGenForm::ForRequest(QWidget* owner, const QString& container, int32_t kind,
                                                     const QString& keyText) {
    auto page = std::make_unique<TKeyGenForm>(owner, QStringList{container}, 0, 0, KindHeld{});
    page->setWindowTitle(ResStr(Res::K_Req_Title));
    // Checked before everything is fixed: the choice enables its own field.
    page->rbExisting->setChecked(true);
    (kind == kCertKindExchange ? page->rbExchange : page->rbSignature)->setChecked(true);
    // The constructor was given no key types, so this is the only item. Its data is 0, which
    // KeyType then returns.
    page->cbKeyType->addItem(keyText, 0);
    for (QWidget* fixed :
         std::initializer_list<QWidget*>{page->rbNew, page->edtContainer, page->rbExisting, page->cbContainer,
                                         page->rbExchange, page->rbSignature, page->cbKeyType}) {
        fixed->setEnabled(false);
    }
    page->lblNote->setVisible(false);
    page->btnOK->setText(ResStr(Res::K_Req_OK));
    return page;
}

// A second call finds btnSend set and adds nothing. ActionRole keeps the button box from emitting
// accepted or rejected, so only the click handler acts.
void TKeyGenForm::OfferSending() {
    if (btnSend != nullptr) {
        return;
    }
    btnSend = m_buttons->addButton(ResStr(Res::K_Enrol_Send), QDialogButtonBox::ActionRole);
    btnSend->setObjectName(QStringLiteral("btnSendToCa"));
    connect(btnSend, &QPushButton::clicked, this, [this] {
        m_send = true;
        btnOKClick();
    });
}

// Asks about the container in cbContainer even while a new one is chosen, which is why
// ChooseEmptyKind tests rbExisting first. Without a callback no kind counts as held.
bool TKeyGenForm::Held(int32_t kind) const {
    return m_held && m_held(cbContainer->currentText(), kind);
}

// Moves the choice to an empty kind when the existing container already holds the chosen one. With
// signature chosen and held and exchange empty, exchange is picked. An empty kind the user chose
// stays, and so does the choice when both are held.
void TKeyGenForm::ChooseEmptyKind() {
    if (!rbExisting->isChecked() || !Held(Kind())) {
        return;
    }
    for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
        if (!Held(kind)) {
            (kind == kCertKindExchange ? rbExchange : rbSignature)->setChecked(true);
            return;
        }
    }
}

void TKeyGenForm::ContainerChoiceChanged() {
    edtContainer->setEnabled(rbNew->isChecked());
    cbContainer->setEnabled(!rbNew->isChecked());
}

bool TKeyGenForm::NewContainer() const {
    return rbNew->isChecked();
}

QString TKeyGenForm::ContainerName() const {
    return NewContainer() ? edtContainer->text() : cbContainer->currentText();
}

int32_t TKeyGenForm::Kind() const {
    return rbExchange->isChecked() ? kCertKindExchange : kCertKindSignature;
}

int32_t TKeyGenForm::KeyType() const {
    return cbKeyType->currentData().toInt();
}

// Trimmed here so that the check in btnOKClick and the caller see the same values: a common name
// of blanks reaches CheckSubject as an empty text.
TCertSubject TKeyGenForm::Subject() const {
    return {edtCommonName->text().trimmed(), edtOrganisation->text().trimmed(), edtUnit->text().trimmed(),
            edtEmail->text().trimmed()};
}

void TKeyGenForm::btnOKClick() {
    if (NewContainer() && edtContainer->text().isEmpty()) {
        ShowInfo(this, ResStr(Res::K_Cont_NullName));
        edtContainer->setFocus();
        return;
    }
    // The fields' lengths are bounded as they are typed.
    switch (CheckSubject(Subject())) {
    case SubjectCheck::NoCommonName:
        ShowInfo(this, ResStr(Res::K_Gen_CN_Required));
        edtCommonName->setFocus();
        return;
    case SubjectCheck::EmailNotAscii:
        ShowInfo(this, ResStr(Res::K_Gen_Email_Invalid));
        edtEmail->setFocus();
        return;
    case SubjectCheck::TooLong:
    case SubjectCheck::Ok:
        break;
    }
    // Runs last, so the callback is not asked while a container name or common name is still
    // wanting. False keeps the form open without a message from here.
    if (m_acceptCheck && !m_acceptCheck()) {
        return;
    }
    accept();
}

// Control characters and those that Windows forbids in file names become underscores, one for one.
// Container "a/b:c" with the signature kind gives "a_b_c-signature.csr". Only the copy changes,
// not the container's name.
QString RequestFileName(const QString& container, int32_t kind) {
    QString name = container;
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || QStringView(u"/\\:*?\"<>|").contains(c)) {
            c = u'_';
        }
    }
    // The kind in the words the command line uses, the same in every language.
    return name +
           (kind == kCertKindExchange ? QStringLiteral("-exchange.csr") : QStringLiteral("-signature.csr"));
}

// Returns the path written to, or an empty text both when the user cancels and when the write
// fails. A failure has been shown by then, so the caller need not report it.
QString SaveRequest(QWidget* owner, const QString& pem, const QString& suggestedName) {
    const QString path =
        ChooseSaveFile(owner, QStringLiteral("csr"),
                       ResStr(Res::K_Req_Filter) + QStringLiteral(" (*.csr);;* (*)"), suggestedName);
    if (path.isEmpty()) {
        return {};
    }
    if (const QString failure = ReplaceFileContent(path, pem.toLatin1()); !failure.isEmpty()) {
        // arg with two texts fills both places in one pass, so a "%2" within the path is not taken
        // for the second place.
        ShowInfo(owner, QStringLiteral("Cannot create file \"%1\". %2").arg(path, failure));
        return {};
    }
    return path;
}

// An empty savedPath means that the request is not saved yet. The form keeps the request only in
// the read-only text box, and Copy and Save read it back from there. The suggested name is stored
// because Save can be pressed repeatedly.
TRequestForm::TRequestForm(QWidget* owner, const QString& pem, const QString& savedPath,
                           const QString& suggestedName)
    : QDialog(owner), m_suggestedName(suggestedName) {
    setObjectName(QStringLiteral("TRequestForm"));
    setWindowTitle(ResStr(Res::K_Req_Title));
    ApplyLanguageFont(this);
    auto* layout = new QVBoxLayout(this);
    auto* info = new QLabel(ResStr(Res::K_Req_Info), this);
    info->setWordWrap(true);
    layout->addWidget(info);
    lblSaved = new QLabel(savedPath.isEmpty() ? ResStr(Res::K_Req_Not_Saved) : savedPath, this);
    lblSaved->setObjectName(QStringLiteral("lblSaved"));
    lblSaved->setWordWrap(true);
    lblSaved->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lblSaved);
    memRequest = new QPlainTextEdit(pem, this);
    memRequest->setObjectName(QStringLiteral("memRequest"));
    memRequest->setReadOnly(true);
    memRequest->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    memRequest->setLineWrapMode(QPlainTextEdit::NoWrap);
    memRequest->setAccessibleName(ResStr(Res::K_Req_Title));
    layout->addWidget(memRequest);
    auto* buttons = new QDialogButtonBox(this);
    btnSave = buttons->addButton(ResStr(Res::K_Req_Save), QDialogButtonBox::ActionRole);
    btnCopy = buttons->addButton(ResStr(Res::K_Req_Copy), QDialogButtonBox::ActionRole);
    buttons->addButton(ResStr(Res::K_Req_Close), QDialogButtonBox::RejectRole);
    connect(btnCopy, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(memRequest->toPlainText()); });
    // A cancelled save changes nothing: the request stays shown, and can be saved again.
    connect(btnSave, &QPushButton::clicked, this, [this] {
        if (const QString saved = SaveRequest(this, memRequest->toPlainText(), m_suggestedName);
            !saved.isEmpty()) {
            lblSaved->setText(saved);
        }
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(600, 460);
}

// The form accepts without looking at the field, so the secret may be empty. What was typed stays
// in the field until TakeSecret or the destructor clears it.
TEnrolSecretForm::TEnrolSecretForm(QWidget* owner, const QString& prompt) : QDialog(owner) {
    setObjectName(QStringLiteral("TEnrolSecretForm"));
    setWindowTitle(ResStr(Res::K_Enrol_Title));
    ApplyLanguageFont(this);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(prompt, this);
    label->setWordWrap(true);
    layout->addWidget(label);
    edtSecret = new QLineEdit(this);
    edtSecret->setObjectName(QStringLiteral("edtEnrolSecret"));
    edtSecret->setEchoMode(QLineEdit::Password);
    edtSecret->setAccessibleName(prompt);
    label->setBuddy(edtSecret);
    layout->addWidget(edtSecret);
    auto* buttons = new QDialogButtonBox(this);
    btnSend = buttons->addButton(ResStr(Res::K_Enrol_Send), QDialogButtonBox::AcceptRole);
    btnSend->setDefault(true);
    buttons->addButton(ResStr(Res::C_Btn_Cancel), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(420, sizeHint().height());
}

// Covers a cancelled form, where TakeSecret was not called. The field is a child widget, which the
// base class deletes only after this body.
TEnrolSecretForm::~TEnrolSecretForm() {
    edtSecret->clear();
}

SecretBytes TEnrolSecretForm::TakeSecret() {
    // This string can share its buffer with the field, so the field is cleared before the wipe:
    // data() detaches a shared string, and the wipe would then reach only the new copy. The wipe's
    // length is in bytes, two for each QChar: a text of 8 units wipes 16 bytes.
    QString typed = edtSecret->text();
    // Setting a text also drops the field's undo history, which holds what was typed.
    edtSecret->clear();
    SecretBytes secret = ToCodePageSecret(typed, "UTF-8");
    // The field's copy is gone; this one is ours alone now.
    WipeBytes(typed.data(), static_cast<std::size_t>(typed.size()) * sizeof(QChar));
    return secret;
}

} // namespace usbkey
