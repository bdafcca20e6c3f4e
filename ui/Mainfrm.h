#pragma once

#include "KeyList.h"
#include "ModuleChoice.h"
#include "TokenRecords.h"
#include "UserSettings.h"

#include <QMainWindow>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QAction;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace Ui {
class TMainForm;
}

namespace usbkey {

struct KeyDeviceChange;
class AboutPage;
class CertPage;
class ChangePinPage;
class InitPage;
class IsoPage;
class KeyDeviceWatch;
class KeyInfoPage;
class LoginPage;
class RenamePage;
class SetSoPinPage;
class SysInfoPage;
class UnlockPage;

// The main window and hub of the program: the navigation tree `tv`, the page switch `RPC`,
// the timers, the actions and the table of keys that every page works on.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kKeySlots = KeyList::kKeySlots;

    // Pages of RPC, in their order.
    enum Page {
        PageKeyInfo = 0,
        PageChangePin = 1,
        PageRename = 2,
        PageLogin = 3,
        PageCert = 4,
        PageSysInfo = 5,
        PageAbout = 6,
        PageInit = 7,
        PageSetSoPin = 8,
        PageUnlock = 9,
        PageIso = 10,
    };

    // What a node of the navigation tree leads to.
    enum NavTarget {
        NavKeyList,
        NavSysInfo,
        NavAbout,
        NavKey,
        NavChangePin,
        NavRename,
        NavCertificates,
        NavAdmin,
        NavInit,
        NavSoPin,
        NavUnlock,
        NavIso,
    };
    // The target a navigation node carries, and the key it belongs to.
    static NavTarget NodeTarget(const QTreeWidgetItem* node);
    static int32_t NodeKey(const QTreeWidgetItem* node);

    // Images of the navigation tree, as indexes into the image list.
    enum TreeImage {
        ImgKey = 0,
        ImgFolderClosed = 1,
        ImgFolderOpen = 2,
        ImgCertificate = 3,
        ImgKeyPair = 4,
        ImgSingleKey = 5,
        ImgAbout = 7,
        ImgIso = 8,
        ImgKeyList = 9,
        ImgSystem = 10,
        ImgRename = 11,
        ImgAdmin = 12,
        ImgInit = 13,
        ImgUnlock = 14,
        ImageCount = 18,
    };

    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    bool TokenLibReady = false;
    // The per-user settings, read once at creation.
    TConfigInfo ConfigInfo;

    QTimer* TCloseProject;
    QTimer* Timer1;   // import progress
    QTimer* TRegCert; // store registration after an import, run by the certificate page

    QTreeWidget* tv() const;
    QStackedWidget* RPC() const;

    // The key table, its discovery and re-discovery.
    KeyList& Keys() const { return *m_keys; }
    // Enables the certificate page's actions for the current key and selection.
    void UpdateCertActions();
    // Rebuilds the certificate tree of a key.
    void FillCertTree(int32_t key);
    // Clears the tree and adds its three roots: key list, system information, about.
    void BuildTreeRoots();
    // Writes every caption from the language table. Throws PlatformError when the font size
    // is not a whole number.
    void ApplyLanguageTexts();
    // Shows in the language selector the language that start-up put in force for the ID it
    // read: English when the English file was loaded, else the Chinese texts.
    void SelectLanguageItem(int languageId);
    // The language selector's pick: stores the choice, loads the language and renews the
    // captions, the tree and the key list. Errors end it in the default error report.
    void cbLanguageIDSelect(int index);

    // A device was plugged in or pulled out: when it can hold a key (the token's product id,
    // a smart-card interface, a PC/SC reader or its card), re-discover the keys shortly.
    void UsbArrived(const KeyDeviceChange& change);
    void UsbRemoved(const KeyDeviceChange& change);
    // Closes the certificate import dialog, if one is open, as its close box would.
    void CloseImportDialog();
    // The device watchers; null when creation stopped before they were made.
    KeyDeviceWatch* deviceWatch() const { return m_deviceWatch; }

    // The module the library runs on: the user's pick, or none for the one `PKCS11Name`
    // names.
    const std::optional<ModuleChoice>& ModuleInUse() const { return m_moduleInUse; }
    // The user picked a module (none: the one `PKCS11Name` names): starts the library on
    // it, stores the pick and finds the keys again. A module that cannot be started is named
    // in a notice with the reason; the module in use runs on, and the stored pick stays.
    void SwitchModule(const std::optional<ModuleChoice>& choice);

    void ShowPage(Page page);
    Page CurrentPage() const;

    // Idle-time update handlers: each runs while its page is shown (always, for a null page).
    void RegisterActionUpdate(QWidget* page, std::function<void()> update);
    void RunActionUpdates();

    // A button shows its action's caption and enabled state and triggers it when clicked.
    static void BindButton(QAbstractButton* button, QAction* action);

    static QIcon TreeIcon(int index);
    static int ItemLevel(const QTreeWidgetItem* item);
    int ItemPosition(const QTreeWidgetItem* item) const;

    KeyInfoPage* keyInfoPage() const { return m_keyInfoPage; }
    ChangePinPage* changePinPage() const { return m_changePinPage; }
    RenamePage* renamePage() const { return m_renamePage; }
    LoginPage* loginPage() const { return m_loginPage; }
    CertPage* certPage() const { return m_certPage; }
    SysInfoPage* sysInfoPage() const { return m_sysInfoPage; }
    AboutPage* aboutPage() const { return m_aboutPage; }
    InitPage* initPage() const { return m_initPage; }
    SetSoPinPage* setSoPinPage() const { return m_setSoPinPage; }
    UnlockPage* unlockPage() const { return m_unlockPage; }
    IsoPage* isoPage() const { return m_isoPage; }

protected:
    void showEvent(QShowEvent* event) override;
    // Closing waits for an import to end, and asks first while an ISO image is written.
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateWindow();
    void FormShow();
    // Starts the library on the chosen module, else (none, or it fails, which a notice
    // then names) on `PKCS11Name`'s. The status of the last start.
    int32_t StartTokenLibrary(const std::optional<ModuleChoice>& choice);
    void TCloseProjectTimer();
    void FillSystemInfo();
    // Starts the re-discovery countdown for a device that can be a key, once the library runs.
    void ArmKeySearch(const KeyDeviceChange& change, int32_t tries);
    // The key list's side of a rebuild: the key subtrees and the key information page.
    bool BeginRebuild();
    void EndRebuild(int32_t status, bool found);
    void tvChange(QTreeWidgetItem* node);
    QTreeWidgetItem* AddTreeNode(QTreeWidgetItem* parent, const QString& text, int image, NavTarget target,
                                 int32_t key);
    void AddKeyNode(QTreeWidgetItem* root, const QString& name, int32_t key);

    const std::unique_ptr<Ui::TMainForm> m_ui;
    KeyList* const m_keys;
    KeyInfoPage* m_keyInfoPage;
    ChangePinPage* m_changePinPage;
    RenamePage* m_renamePage;
    LoginPage* m_loginPage;
    CertPage* m_certPage;
    SysInfoPage* m_sysInfoPage;
    KeyDeviceWatch* m_deviceWatch = nullptr;
    AboutPage* m_aboutPage;
    InitPage* m_initPage;
    SetSoPinPage* m_setSoPinPage;
    UnlockPage* m_unlockPage;
    IsoPage* m_isoPage;

    struct ActionUpdate {
        QWidget* page;
        std::function<void()> update;
    };
    std::vector<ActionUpdate> m_actionUpdates;
    bool m_shown = false;
    bool m_closeAfterImport = false;
    std::optional<ModuleChoice> m_moduleInUse;
};

// The window caption: the text of `P_Caption`, two blanks, "V" and the version.
QString MainWindowCaption();

} // namespace usbkey
