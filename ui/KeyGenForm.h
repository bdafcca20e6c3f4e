#pragma once

#include "TokenRecords.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstdint>

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace usbkey {

// The key-pair page: a new or an existing container, the certificate kind, the key type
// (only those the key's module offers) and the subject of the certificate request.
class TKeyGenForm : public QDialog {
    Q_OBJECT
public:
    // `keyGenTypes`: the kKeyGen* types the key offers, ORed.
    TKeyGenForm(QWidget* owner, const QStringList& containers, int preselected, int32_t keyGenTypes);

    bool NewContainer() const;
    QString ContainerName() const;
    int32_t Kind() const;
    int32_t KeyType() const;
    TCertSubject Subject() const;

    // The controls, for tests and for filling in.
    QRadioButton* rbNew = nullptr;
    QRadioButton* rbExisting = nullptr;
    QLineEdit* edtContainer = nullptr;
    QComboBox* cbContainer = nullptr;
    QRadioButton* rbExchange = nullptr;
    QRadioButton* rbSignature = nullptr;
    QComboBox* cbKeyType = nullptr;
    QLineEdit* edtCommonName = nullptr;
    QLineEdit* edtOrganisation = nullptr;
    QLineEdit* edtUnit = nullptr;
    QLineEdit* edtEmail = nullptr;
    QPushButton* btnOK = nullptr;

    // The key-type names the combo box lists, in its order, for the types offered.
    static QStringList KeyTypeNames(int32_t keyGenTypes);

private:
    void btnOKClick();
    void ContainerChoiceChanged();
};

// The request just made: its PEM text to read and copy.
class TRequestForm : public QDialog {
    Q_OBJECT
public:
    TRequestForm(QWidget* owner, const QString& pem, const QString& savedPath);

    QPlainTextEdit* memRequest = nullptr;
    QPushButton* btnCopy = nullptr;
};

} // namespace usbkey
