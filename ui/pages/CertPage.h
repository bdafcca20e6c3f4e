#pragma once

#include "CertCommands.h"
#include "CertTree.h"
#include "KeyGenForm.h"
#include "KeyList.h"
#include "KeyWorker.h"
#include "Page.h"
#include "TokenRecords.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace Ui {
class CertPage;
}

class QAction;
class QPushButton;
class QTreeWidgetItem;

namespace usbkey {

// The containers and certificates of a logged-in key: the tree, the import with its worker,
// view, export, delete and the store registration buttons.
class CertPage : public TPage {
    Q_OBJECT
public:
    // What the GUI thread hands to an import worker. The worker gets its own copy, so
    // nothing the window does during the wait changes what the worker reads.
    struct TImportJob {
        int32_t ImportKind = 0; // 0 PKCS#12 file, 1 certificate file, kGenerateKeyPair, kCertRequest
        int32_t KeyHandle = 0;  // the key's number in the discovery the job was made in
        int32_t CertKind = 0;
        QString ContainerName;
        QString FilePath;
        int32_t ProgressStep = 0;
        // A key pair made on the key, and the request for its certificate.
        int32_t KeyType = 0;
        bool Replace = false;
        TCertSubject Subject;
    };
    static constexpr int32_t kGenerateKeyPair = 2;
    // A request for a key pair the key holds already.
    static constexpr int32_t kCertRequest = 3;

    using TCertExpiry = usbkey::TCertExpiry;

    explicit CertPage(TMainForm& main);
    // The page's actions.
    QAction* const AcOutput;
    QAction* const AcInputCert;
    QAction* const AcDel;
    QAction* const AcListCert;
    QAction* const Acrefresh;
    QAction* const AcRegCert;
    QAction* const AcUnRegCert;
    ~CertPage() override;

    Ui::CertPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    // What the selected node of `tvCert` shows; null without a selection.
    const TCertNode* SelectedItem() const;

    // Rebuilds the tree for a key; the key table's container list and certificate flags
    // are refreshed on the way.
    void FillTree(int32_t key);

    void AcrefreshExecute();
    void AcListCertExecute();
    void AcOutputExecute();
    void AcDelExecute();
    void AcInputCertExecute();
    void AcRegCertExecute();
    void AcUnRegCertExecute();
    void AcRegCertUpdate();
    void AcUnRegCertUpdate();
    // Registers every certificate of the key in the certificate store; 0 when all were.
    int32_t RegisterKeyCerts(int32_t key) { return m_registration->RegisterKeyCerts(key); }
    RegistrationCommand& Registration() { return *m_registration; }
    // The registration that follows an import, at the first tick of TRegCert after it. It is
    // dropped when the keys were listed again in between.
    void TRegCertTimer();
    // Shows the certificate a node showed, when the key still holds it.
    void ShowItemCert(const TCertNode& node);
    // Makes a key pair on the key and the request for its certificate (the key-pair page).
    void AcKeyGenExecute();
    // Stores an issued certificate beside the key pair it belongs to.
    void AcInstallCertExecute();
    // Once per login: the certificates of the tree that expire within the settings file's
    // CertDay days, or have expired, when its CertDayMode is 1.
    void NotifyExpiringCerts();
    // The certificates among `certs` that a reminder `days` ahead lists at `now`.
    static std::vector<TCertExpiry> ExpiringCerts(const std::vector<TCertExpiry>& certs, const QDateTime& now,
                                                  int32_t days);
    // The request shown after a generation, while it is open.
    TRequestForm* RequestForm() const { return m_requestForm; }
    QAction* AcKeyGen = nullptr;
    QAction* AcInstallCert = nullptr;
    // Makes the request again for the selected key pair that waits for its certificate.
    QAction* AcRequest = nullptr;
    void AcRequestExecute();
    void AcRequestUpdate(bool loggedIn);
    void Timer1Timer();

    // Sleeps in steps of 10 ms and handles the window's events after each.
    static void WaitWithMessages(int ms) { KeyWorker::WaitWithMessages(ms); }

    // True from the start of an import's worker to the end of its wait.
    bool ImportRunning() const { return m_importRunning; }
    const TImportJob& ImportJob() const { return m_importJob; }
    // How many polls an import waits for its worker; tests shorten the wait.
    void SetImportPollsForTesting(int polls) { m_worker.SetPolls(polls); }

signals:
    // An import's wait has ended (the tree is rebuilt and the registration scheduled).
    void ImportFinished(int32_t result);

private:
    // The key the tree was filled for, as today's handle.
    int32_t TreeKey(int32_t& key) const;
    // Reads the certificate a node showed: Status::ItemChanged when the key holds another now.
    int32_t ReadItemCert(const TCertNode& node, int32_t& key, std::vector<uint8_t>& buffer,
                         int32_t& length) const;
    // The node no longer names what the key holds: the key is listed again, and the user told.
    void ItemChanged(int32_t key);
    friend class CertCommand;
    friend class ImportCommand;
    friend class KeyPairCommand;
    friend class InstallCommand;
    friend class RequestCommand;
    friend class RegistrationCommand;
    friend class RenewCommand;
    // A worker's job with the progress bar shown and the hold-offs in place.
    int32_t RunHeldOff(KeyWorker::Job job, const std::function<void()>& notStarted);
    void HoldOffWhileImporting(bool importing);

    const std::unique_ptr<Ui::CertPage> m_ui;
    std::unique_ptr<CertTree> m_tree;
    // The key the tree shows.
    KeyList::KeyRef m_treeKey;
    TImportJob m_importJob;
    bool m_importRunning = false;
    KeyWorker m_worker;
    QPointer<TRequestForm> m_requestForm;
    const std::unique_ptr<ImportCommand> m_import;
    const std::unique_ptr<KeyPairCommand> m_keyPair;
    const std::unique_ptr<InstallCommand> m_install;
    const std::unique_ptr<RequestCommand> m_request;
    const std::unique_ptr<RegistrationCommand> m_registration;
    const std::unique_ptr<RenewCommand> m_renew;
    QPushButton* m_btnKeyGen = nullptr;
    QPushButton* m_btnInstall = nullptr;
    QPushButton* m_btnRequest = nullptr;
};

} // namespace usbkey
