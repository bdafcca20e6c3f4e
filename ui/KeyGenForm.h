#pragma once

#include "SecretBytes.h"
#include "TokenRecords.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class QButtonGroup;
class QComboBox;
class QDialogButtonBox;
class QLabel;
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
    // Whether a kind of a container already holds a certificate or a key pair, as the
    // certificate tree showed it.
    using KindHeld = std::function<bool(const QString& container, int32_t kind)>;

    // `keyGenTypes`: the kKeyGen* types the key offers, ORed. `preselected`: the position of
    // the container the user selected in the tree, or -1. The page opens on that container's
    // first empty kind, or else on a new container: never on a kind that holds something.
    TKeyGenForm(QWidget* owner, const QStringList& containers, int preselected, int32_t keyGenTypes,
                const KindHeld& held);

    // The page for a request made again for a key pair the key holds: only the subject is
    // typed; the container, the kind and the key (`keyText`) are shown as they are.
    static std::unique_ptr<TKeyGenForm> ForRequest(QWidget* owner, const QString& container, int32_t kind,
                                                   const QString& keyText);

    // Runs when Generate is pressed and the page's own checks passed; false keeps the page
    // open with everything typed (a refused name, a question answered No).
    void SetAcceptCheck(std::function<bool()> check) { m_acceptCheck = std::move(check); }

    // With an enrolment profile: "Send to the CA" beside the page's own button, which makes
    // the pair (or the request) as that one does and then sends the request to the CA.
    void OfferSending();
    // Whether the page was left by "Send to the CA".
    bool SendChosen() const { return m_send; }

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
    QLabel* lblNote = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnSend = nullptr; // only with an enrolment profile

    // The key-type names the combo box lists, in its order, for the types offered.
    static QStringList KeyTypeNames(int32_t keyGenTypes);

private:
    void btnOKClick();
    void ContainerChoiceChanged();
    // An existing container chosen: its first empty kind, when the kind checked holds something.
    void ChooseEmptyKind();
    bool Held(int32_t kind) const;

    KindHeld m_held;
    std::function<bool()> m_acceptCheck;
    QDialogButtonBox* m_buttons = nullptr;
    bool m_send = false;
};

// The file name a request of that kind of that container is offered under:
// "<container>-<kind>.csr", with what a file name cannot carry replaced.
QString RequestFileName(const QString& container, int32_t kind);

// Asks where to save a request, offering `suggestedName`, and writes it: the path written to,
// or an empty text when the user cancelled or the file could not be written (said to the user).
QString SaveRequest(QWidget* owner, const QString& pem, const QString& suggestedName);

// The request just made: its PEM text to read, copy and save, now or again.
class TRequestForm : public QDialog {
    Q_OBJECT
public:
    // `savedPath`: where it was saved already, or empty; `suggestedName`: what Save offers.
    TRequestForm(QWidget* owner, const QString& pem, const QString& savedPath, const QString& suggestedName);

    QPlainTextEdit* memRequest = nullptr;
    QLabel* lblSaved = nullptr;
    QPushButton* btnCopy = nullptr;
    QPushButton* btnSave = nullptr;

private:
    QString m_suggestedName;
};

// Asks the secret a CA wants for one enrolment (SCEP's challenge password, CMP's secret for
// the reference), in a password field; nothing of it is kept by the page.
class TEnrolSecretForm : public QDialog {
    Q_OBJECT
public:
    TEnrolSecretForm(QWidget* owner, const QString& prompt);
    ~TEnrolSecretForm() override;

    // What was typed, as UTF-8; the field is cleared, and asking again gives nothing.
    SecretBytes TakeSecret();

    QLineEdit* edtSecret = nullptr;
    QPushButton* btnSend = nullptr;
};

} // namespace usbkey
