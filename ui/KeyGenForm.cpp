#include "KeyGenForm.h"

#include "CertSteps.h"
#include "MessageBoxes.h"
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

namespace usbkey {

namespace {

void ApplyLanguageFont(QWidget* widget) {
    bool sizeOk = false;
    const int size = ResStr(Res::FontSize).toInt(&sizeOk);
    if (sizeOk && size > 0) {
        widget->setFont(QFont(ResStr(Res::FontName), size));
    }
}

} // namespace

QStringList TKeyGenForm::KeyTypeNames(int32_t keyGenTypes) {
    QStringList names;
    for (const KeyGenTypeName& entry : KeyGenTypeNames()) {
        if ((keyGenTypes & entry.type) != 0) {
            names << QString::fromLatin1(entry.label);
        }
    }
    return names;
}

TKeyGenForm::TKeyGenForm(QWidget* owner, const QStringList& containers, int preselected, int32_t keyGenTypes)
    : QDialog(owner) {
    setObjectName(QStringLiteral("TKeyGenForm"));
    setWindowTitle(ResStr(Res::K_Gen_Title));
    ApplyLanguageFont(this);
    auto* layout = new QVBoxLayout(this);

    auto* containerBox = new QGroupBox(ResStr(Res::Import_Form_GroupBox2), this);
    auto* containerLayout = new QFormLayout(containerBox);
    rbNew = new QRadioButton(ResStr(Res::Import_Form_RBtn_New), containerBox);
    rbExisting = new QRadioButton(ResStr(Res::Import_Form_RBtn_Old), containerBox);
    edtContainer = new QLineEdit(containerBox);
    edtContainer->setObjectName(QStringLiteral("edtGenContainer"));
    cbContainer = new QComboBox(containerBox);
    cbContainer->addItems(containers);
    containerLayout->addRow(rbNew, edtContainer);
    containerLayout->addRow(rbExisting, cbContainer);
    layout->addWidget(containerBox);

    auto* keyBox = new QGroupBox(ResStr(Res::K_Gen_Type), this);
    auto* keyLayout = new QHBoxLayout(keyBox);
    rbExchange = new QRadioButton(ResStr(Res::K_Cert_mode1), keyBox);
    rbSignature = new QRadioButton(ResStr(Res::K_Cert_mode2), keyBox);
    cbKeyType = new QComboBox(keyBox);
    cbKeyType->setObjectName(QStringLiteral("cbKeyType"));
    for (const KeyGenTypeName& entry : KeyGenTypeNames()) {
        if ((keyGenTypes & entry.type) != 0) {
            cbKeyType->addItem(QString::fromLatin1(entry.label), entry.type);
        }
    }
    rbSignature->setChecked(true);
    keyLayout->addWidget(rbExchange);
    keyLayout->addWidget(rbSignature);
    keyLayout->addWidget(cbKeyType);
    layout->addWidget(keyBox);

    auto* subjectBox = new QGroupBox(ResStr(Res::K_Gen_Subject), this);
    auto* subjectLayout = new QFormLayout(subjectBox);
    const auto field = [&](Res::Key label, const char* name, int length) {
        auto* edit = new QLineEdit(subjectBox);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setMaxLength(length);
        subjectLayout->addRow(ResStr(label), edit);
        return edit;
    };
    edtCommonName = field(Res::K_Gen_CN, "edtCommonName", kSubjectNameFieldLength);
    edtOrganisation = field(Res::K_Gen_O, "edtOrganisation", kSubjectNameFieldLength);
    edtUnit = field(Res::K_Gen_OU, "edtUnit", kSubjectNameFieldLength);
    edtEmail = field(Res::K_Gen_Email, "edtEmail", kSubjectEmailLength);
    layout->addWidget(subjectBox);

    auto* buttons = new QDialogButtonBox(this);
    btnOK = buttons->addButton(ResStr(Res::K_Gen_OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(ResStr(Res::C_Btn_Cancel), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &TKeyGenForm::btnOKClick);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(rbNew, &QRadioButton::toggled, this, &TKeyGenForm::ContainerChoiceChanged);
    if (containers.isEmpty()) {
        rbNew->setChecked(true);
        rbExisting->setEnabled(false);
    } else {
        cbContainer->setCurrentIndex(std::clamp(preselected, 0, static_cast<int>(containers.size()) - 1));
        rbExisting->setChecked(true);
    }
    ContainerChoiceChanged();
    resize(460, sizeHint().height());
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
    accept();
}

TRequestForm::TRequestForm(QWidget* owner, const QString& pem, const QString& savedPath) : QDialog(owner) {
    setObjectName(QStringLiteral("TRequestForm"));
    setWindowTitle(ResStr(Res::K_Req_Title));
    ApplyLanguageFont(this);
    auto* layout = new QVBoxLayout(this);
    auto* info = new QLabel(ResStr(Res::K_Req_Info), this);
    info->setWordWrap(true);
    layout->addWidget(info);
    if (!savedPath.isEmpty()) {
        auto* path = new QLabel(savedPath, this);
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(path);
    }
    memRequest = new QPlainTextEdit(pem, this);
    memRequest->setObjectName(QStringLiteral("memRequest"));
    memRequest->setReadOnly(true);
    memRequest->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    memRequest->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(memRequest);
    auto* buttons = new QDialogButtonBox(this);
    btnCopy = buttons->addButton(ResStr(Res::K_Req_Copy), QDialogButtonBox::ActionRole);
    buttons->addButton(ResStr(Res::K_Req_Close), QDialogButtonBox::RejectRole);
    connect(btnCopy, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(memRequest->toPlainText()); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(600, 460);
}

} // namespace usbkey
