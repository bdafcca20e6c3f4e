#include "Mainfrm.h"

#include "Application.h"
#include "CallRVZ8ProApis.h"
#include "IMfrm.h"
#include "KeyDeviceWatch.h"
#include "LanguageChoice.h"
#include "MessageBoxes.h"
#include "PlatformError.h"
#include "ResStrs.h"
#include "SysInfo.h"
#include "UiText.h"
#include "UrlOpener.h"
#include "pages/AboutPage.h"
#include "pages/CertPage.h"
#include "pages/ChangePinPage.h"
#include "pages/InitPage.h"
#include "pages/IsoPage.h"
#include "pages/KeyInfoPage.h"
#include "pages/LoginPage.h"
#include "pages/RenamePage.h"
#include "pages/SetSoPinPage.h"
#include "pages/SysInfoPage.h"
#include "pages/UnlockPage.h"
#include "ui_AboutPage.h"
#include "ui_InitPage.h"
#include "ui_LoginPage.h"
#include "ui_Mainfrm.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QShowEvent>
#include <QTabWidget>

namespace usbkey {

namespace {
constexpr int kClientWidth = 674;
constexpr int kClientHeight = 432;
// The USB product id of the token; a device that reports 0 may be one too.
constexpr int32_t kTokenProductId = 0xE118;

void ExpandAll(QTreeWidgetItem* item) {
    item->setExpanded(true);
    for (int i = 0; i < item->childCount(); ++i) {
        ExpandAll(item->child(i));
    }
}

// What a navigation node leads to, and the key it belongs to (for the three roots, their
// position, which is what selecting them makes the current key).
constexpr int kNavTargetRole = Qt::UserRole + 1;
constexpr int kNavKeyRole = Qt::UserRole + 2;

// The function nodes under every key, with the administration nodes under the last.
struct FunctionNode {
    Res::Key text;
    int image;
    TMainForm::NavTarget target;
};
constexpr FunctionNode kKeyFunctions[] = {
    {Res::Main_Form_btn_SetUPIN, TMainForm::ImgKeyPair, TMainForm::NavChangePin},
    {Res::Main_Form_btn_SetKeyName, TMainForm::ImgRename, TMainForm::NavRename},
    {Res::Main_Form_Groupbox, TMainForm::ImgCertificate, TMainForm::NavCertificates},
    {Res::Admin_Name, TMainForm::ImgAdmin, TMainForm::NavAdmin},
};
constexpr FunctionNode kAdminFunctions[] = {
    {Res::Admin_btn_Init, TMainForm::ImgInit, TMainForm::NavInit},
    {Res::Admin_btn_SOPIN, TMainForm::ImgSingleKey, TMainForm::NavSoPin},
    {Res::Admin_btn_Unlock, TMainForm::ImgUnlock, TMainForm::NavUnlock},
    {Res::Admin_btn_DownISO, TMainForm::ImgIso, TMainForm::NavIso},
};
} // namespace

QString MainWindowCaption() {
    // The running executable, also when it was started through a link.
    return ResStr(Res::P_Caption) + QStringLiteral("  V") +
           GetFileVersionText(QStringLiteral("/proc/self/exe"));
}

TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint),
      AcOutput(MakeAction("AcOutput", "Cert_Btn")), AcInputCert(MakeAction("AcInputCert", "Cert_Btn")),
      AcDel(MakeAction("AcDel", "Cert_Btn")), AcListCert(MakeAction("AcListCert", "Cert_Btn")),
      Acrefresh(MakeAction("Acrefresh", "Cert_Btn")), Aclogout(MakeAction("Aclogout", "Cert_Btn")),
      AcRegCert(MakeAction("AcRegCert", "Cert_Btn")), AcUnRegCert(MakeAction("AcUnRegCert", "Cert_Btn")),
      AcSetUserPIN(MakeAction("AcSetUserPIN", "SetBase")),
      AcSetKeyName(MakeAction("AcSetKeyName", "SetBase")), AcLogin(MakeAction("AcLogin", "RPC_Btn")),
      AcCancel(MakeAction("AcCancel", "RPC_Btn")),
      AcFindKeyRefresh(MakeAction("AcFindKeyRefresh", "RPC_Btn")), AcInit(MakeAction("AcInit", "Admin")),
      AcSetSOPIN(MakeAction("AcSetSOPIN", "Admin")), AcUnlock(MakeAction("AcUnlock", "Admin")),
      AcDownISO(MakeAction("AcDownISO", "Admin")), TCloseProject(new QTimer(this)), Timer1(new QTimer(this)),
      TRegCert(new QTimer(this)), m_ui(std::make_unique<Ui::TMainForm>()), m_keys(new KeyList(this)) {
    m_ui->setupUi(this);
    setFixedSize(kClientWidth, kClientHeight);

    m_keyInfoPage = new KeyInfoPage(*this);
    m_changePinPage = new ChangePinPage(*this);
    m_renamePage = new RenamePage(*this);
    m_loginPage = new LoginPage(*this);
    m_certPage = new CertPage(*this);
    connect(m_certPage, &CertPage::ImportFinished, this, [this] {
        if (m_closeAfterImport) {
            m_closeAfterImport = false;
            QTimer::singleShot(0, this, &QWidget::close);
        }
    });
    m_sysInfoPage = new SysInfoPage(*this);
    m_aboutPage = new AboutPage(*this);
    m_initPage = new InitPage(*this);
    m_setSoPinPage = new SetSoPinPage(*this);
    m_unlockPage = new UnlockPage(*this);
    m_isoPage = new IsoPage(*this);
    for (QWidget* page : std::initializer_list<QWidget*>{
             m_keyInfoPage, m_changePinPage, m_renamePage, m_loginPage, m_certPage, m_sysInfoPage,
             m_aboutPage, m_initPage, m_setSoPinPage, m_unlockPage, m_isoPage}) {
        m_ui->RPC->addWidget(page);
    }
    // PIN fields show every character as "*".
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        if (edit->echoMode() == QLineEdit::Password) {
            edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
        }
    }

    TCloseProject->setObjectName(QStringLiteral("TCloseProject"));
    TCloseProject->setInterval(500);
    connect(TCloseProject, &QTimer::timeout, this, &TMainForm::TCloseProjectTimer);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(2000);
    TRegCert->setObjectName(QStringLiteral("TRegCert"));
    TRegCert->setInterval(1000);
    m_keys->SetView({[this] { return BeginRebuild(); },
                     [this](int32_t status, bool found) { EndRebuild(status, found); },
                     [this] { m_keyInfoPage->Clear(); },
                     [this](const TZ8Info& info, const TPinState& pin) { m_keyInfoPage->Fill(info, pin); }});
    connect(m_keys, &KeyList::SearchRebuilt, this, [this](int32_t status) {
        // The keys are numbered anew, so an import dialog opened for a key of the old list
        // would import into whichever key has that number now, or into one that is gone.
        CloseImportDialog();
        if (status == 0 && ConfigInfo.OpenMode == 1) {
            OpenUrlInBrowser(this, ConfigInfo.URL, ConfigInfo.BrowserMode);
        }
    });
    // A pick by the user, not the start-up's selection of the language in force.
    connect(m_aboutPage->ui()->cbLanguageID, &QComboBox::activated, this, &TMainForm::cbLanguageIDSelect);
    connect(m_ui->tv, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        if (current != nullptr) {
            tvChange(current);
        }
    });
    // Update handlers run whenever the event loop is about to wait, as idle-time handlers do.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TMainForm::RunActionUpdates);
    }

    CreateWindow();
}

TMainForm::~TMainForm() = default;

QAction* TMainForm::MakeAction(const char* name, const char* category) {
    auto* action = new QAction(this);
    action->setObjectName(QString::fromLatin1(name));
    action->setProperty("category", QString::fromLatin1(category));
    return action;
}

void TMainForm::CreateWindow() {
    try {
        ApplyLanguageTexts();
    } catch (const std::exception& error) {
        // The window is still shown, without its tree: the rest of creation is skipped.
        ReportError(error);
        return;
    }
    m_keys->KeyLoginState.fill(KeyList::Absent);
    m_deviceWatch = CreateKeyDeviceWatch(&ReportError, this);
    connect(m_deviceWatch, &KeyDeviceWatch::Changed, this, [this](const KeyDeviceChange& change) {
        if (change.kind == KeyDeviceChange::Arrival) {
            UsbArrived(change);
        } else {
            UsbRemoved(change);
        }
    });
    m_ui->RPC->setCurrentIndex(PageKeyInfo);
    m_aboutPage->ui()->label_language->setVisible(true);
    m_aboutPage->ui()->cbLanguageID->setVisible(true);
    // The language list names each language in its own script. Sized to its items, it would
    // have the window load a CJK font at start (the hidden pages are measured too) only to
    // measure "简体中文"; sized in characters of the window's font, wide enough for both
    // names, it needs no other font until its list is opened.
    m_aboutPage->ui()->cbLanguageID->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_aboutPage->ui()->cbLanguageID->setMinimumContentsLength(9);
    BuildTreeRoots();
    m_loginPage->UpdatePinCounter();
    ConfigInfo = TConfigInfo{};
    try {
        ReadConfigInfo(GetSettingsFolder() + QString::fromUtf16(kSettingsFileName), ConfigInfo);
    } catch (const std::exception& error) {
        ReportError(error);
        return;
    }
    m_initPage->ui()->PCInit->setCurrentIndex(0);
}

QTreeWidget* TMainForm::tv() const {
    return m_ui->tv;
}
QStackedWidget* TMainForm::RPC() const {
    return m_ui->RPC;
}

void TMainForm::ShowPage(Page page) {
    m_ui->RPC->setCurrentIndex(page);
}
TMainForm::Page TMainForm::CurrentPage() const {
    return static_cast<Page>(m_ui->RPC->currentIndex());
}

void TMainForm::RegisterActionUpdate(QWidget* page, std::function<void()> update) {
    m_actionUpdates.push_back({page, std::move(update)});
}

void TMainForm::RunActionUpdates() {
    for (const ActionUpdate& entry : m_actionUpdates) {
        if (entry.page == nullptr || entry.page == m_ui->RPC->currentWidget()) {
            entry.update();
        }
    }
}

void TMainForm::BindButton(QAbstractButton* button, QAction* action) {
    const auto sync = [button, action] {
        button->setText(action->text());
        button->setEnabled(action->isEnabled());
    };
    sync();
    connect(action, &QAction::changed, button, sync);
    connect(button, &QAbstractButton::clicked, action, &QAction::trigger);
}

QIcon TMainForm::TreeIcon(int index) {
    static const std::array<QIcon, ImageCount> icons = [] {
        std::array<QIcon, ImageCount> list;
        for (int i = 0; i < ImageCount; ++i) {
            list[i] = QIcon(QStringLiteral(":/images/tree/%1.png").arg(i, 2, 10, QChar(u'0')));
        }
        return list;
    }();
    return index >= 0 && index < ImageCount ? icons[index] : QIcon();
}

int TMainForm::ItemLevel(const QTreeWidgetItem* item) {
    int level = 0;
    for (const QTreeWidgetItem* p = item->parent(); p != nullptr; p = p->parent()) {
        ++level;
    }
    return level;
}

int TMainForm::ItemPosition(const QTreeWidgetItem* item) const {
    auto* node = const_cast<QTreeWidgetItem*>(item);
    return node->parent() != nullptr ? node->parent()->indexOfChild(node)
                                     : m_ui->tv->indexOfTopLevelItem(node);
}

QTreeWidgetItem* TMainForm::AddTreeNode(QTreeWidgetItem* parent, const QString& text, int image,
                                        NavTarget target, int32_t key) {
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_ui->tv);
    item->setText(0, text);
    item->setIcon(0, TreeIcon(image));
    item->setData(0, Qt::UserRole, image);
    item->setData(0, kNavTargetRole, target);
    item->setData(0, kNavKeyRole, key);
    return item;
}

TMainForm::NavTarget TMainForm::NodeTarget(const QTreeWidgetItem* node) {
    return static_cast<NavTarget>(node->data(0, kNavTargetRole).toInt());
}

int32_t TMainForm::NodeKey(const QTreeWidgetItem* node) {
    return node->data(0, kNavKeyRole).toInt();
}

void TMainForm::BuildTreeRoots() {
    m_ui->tv->clear();
    AddTreeNode(nullptr, ResStr(Res::Main_Form_Treeview), ImgKeyList, NavKeyList, 0);
    AddTreeNode(nullptr, ResStr(Res::Main_Form_PopupMenu_CheceSystem), ImgSystem, NavSysInfo, 1);
    AddTreeNode(nullptr, ResStr(Res::Main_Form_PopupMenu_About), ImgAbout, NavAbout, 2);
}

void TMainForm::ApplyLanguageTexts() {
    const QString sizeText = ResStr(Res::FontSize);
    bool ok = false;
    const int size = sizeText.toInt(&ok);
    if (!ok) {
        throw PlatformError(QStringLiteral("'%1' is not a valid integer value").arg(sizeText));
    }
    QFont windowFont(ResStr(Res::FontName));
    windowFont.setPointSize(size > 0 ? size : 9);
    setFont(windowFont);

    setWindowTitle(MainWindowCaption());
    if (QTreeWidgetItem* root = m_ui->tv->topLevelItem(0)) {
        root->setText(0, ResStr(Res::Main_Form_Treeview));
    }
    // Page by page, in the order the pages first appear among the captions; the actions of
    // the administration pages come with the initialise page.
    for (TPage* page : std::initializer_list<TPage*>{m_keyInfoPage, m_certPage, m_loginPage, m_changePinPage,
                                                     m_sysInfoPage, m_aboutPage, m_initPage, m_renamePage}) {
        page->ApplyLanguageTexts();
    }
    AcInit->setText(ResStr(Res::Admin_btn_Init));
    AcSetSOPIN->setText(ResStr(Res::Admin_btn_SOPIN));
    AcUnlock->setText(ResStr(Res::Admin_btn_Unlock));
    AcDownISO->setText(ResStr(Res::Admin_btn_DownISO));
    for (TPage* page : std::initializer_list<TPage*>{m_setSoPinPage, m_unlockPage, m_isoPage}) {
        page->ApplyLanguageTexts();
    }
}

void TMainForm::SelectLanguageItem(int languageId) {
    // Start-up loads the English file for every ID but 2052; when the file it looked for is
    // missing or cannot be read, the built-in Chinese texts stay in force.
    const bool english =
        languageId != kLanguageChinese && LoadedLanguageFile() == LanguageFilePath(languageId);
    m_aboutPage->ui()->cbLanguageID->setCurrentIndex(english ? 1 : 0);
}

void TMainForm::cbLanguageIDSelect(int index) {
    const int languageId = index == 1 ? kLanguageEnglish : kLanguageChinese;
    // A choice file that cannot be written, or a font size that is not a number, ends the
    // switch where it happens; the error is shown here, inside the selector's event.
    try {
        WriteLanguageId(LanguageConfigWritePath(), languageId);
        LoadLanguageFile(LanguageFilePath(languageId));
        ApplyLanguageTexts();
        BuildTreeRoots();
        m_keys->RebuildKeyList();
    } catch (const std::exception& error) {
        ReportError(error);
    }
}

void TMainForm::UsbArrived(const KeyDeviceChange& change) {
    ArmKeySearch(change, 3);
}

void TMainForm::UsbRemoved(const KeyDeviceChange& change) {
    ArmKeySearch(change, 2);
}

void TMainForm::ArmKeySearch(const KeyDeviceChange& change, int32_t tries) {
    // Our own token by its product id; any other make of token or reader by its smart-card
    // interface, or through PC/SC.
    const bool mayHoldKey = change.source == KeyDeviceChange::SmartCardReader || change.smartCardClass ||
                            change.productId == 0 || change.productId == kTokenProductId;
    if (mayHoldKey && TokenLibReady) {
        m_keys->ArmKeySearch(tries);
    }
}

void TMainForm::FillSystemInfo() {
    m_sysInfoPage->Fill();
}

void TMainForm::CloseImportDialog() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<TIMForm*>(window); dialog != nullptr && dialog->isVisible()) {
            dialog->close();
        }
    }
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TMainForm::FormShow() {
    if (StartTokenLibrary(ReadModuleChoice()) != 0) {
        TokenLibReady = false;
        TCloseProject->start();
        return;
    }
    m_keys->RebuildKeyList();
    TokenLibReady = true;
}

int32_t TMainForm::StartTokenLibrary(const std::optional<ModuleChoice>& choice) {
    m_moduleInUse.reset();
    if (choice) {
        const int32_t status = InitTokenLibrary(choice->path);
        if (status == 0) {
            m_moduleInUse = choice;
            return 0;
        }
        // Shown once the window is up; the user can pick another module on the About page.
        const QString notice = WithErrorCode(ResStr(Res::K_Module_Load_Error) + QStringLiteral(": ") +
                                                 choice->name + QStringLiteral(" (") + choice->path + u')',
                                             status) +
                               u'\n' + ResStr(Res::K_Module_Fallback) + QStringLiteral(": ") +
                               ResStr(Res::PKCS11Name);
        QTimer::singleShot(0, this, [this, notice] { ShowInfo(this, notice); });
    }
    return InitTokenLibrary(ResStr(Res::PKCS11Name));
}

void TMainForm::SwitchModule(const std::optional<ModuleChoice>& choice) {
    // The keys are in use (an import's worker holds a lease too): the module must not be
    // finalised under them.
    if (m_keys->Leases().Held()) {
        return;
    }
    // Stored first, so that a pick that cannot be stored changes nothing.
    try {
        WriteModuleChoice(choice);
    } catch (const std::exception& error) {
        ReportError(error);
        return;
    }
    const int32_t status = StartTokenLibrary(choice);
    if (choice && !m_moduleInUse) {
        // The pick did not start: the next start should not try it again.
        try {
            WriteModuleChoice(std::nullopt);
        } catch (const std::exception& error) {
            ReportError(error);
        }
    }
    if (status != 0) {
        TokenLibReady = false;
        TCloseProject->start();
        return;
    }
    TokenLibReady = true;
    // The key list shows the new module's keys; the About page is left for it.
    m_ui->tv->setCurrentItem(m_ui->tv->topLevelItem(0));
    m_keys->RebuildKeyList();
    m_aboutPage->FillModules();
}

void TMainForm::TCloseProjectTimer() {
    TCloseProject->stop();
    ShowInfo(this, ResStr(Res::K_pkcs11Init_Error));
    close();
}

void TMainForm::AddKeyNode(QTreeWidgetItem* root, const QString& name, int32_t key) {
    QTreeWidgetItem* keyNode = AddTreeNode(root, TrimControl(name), ImgKey, NavKey, key);
    QTreeWidgetItem* admin = nullptr;
    for (const FunctionNode& node : kKeyFunctions) {
        admin = AddTreeNode(keyNode, ResStr(node.text), node.image, node.target, key);
    }
    for (const FunctionNode& node : kAdminFunctions) {
        AddTreeNode(admin, ResStr(node.text), node.image, node.target, key);
    }
}

bool TMainForm::BeginRebuild() {
    m_keyInfoPage->Clear();
    UpdateCertActions();

    QTreeWidgetItem* root = m_ui->tv->topLevelItem(0);
    if (root == nullptr) {
        // Creation stopped before the roots were built; there is nowhere to list keys.
        return false;
    }
    // Deleting the selected node would select a neighbour, and its selection change would
    // read and show a key of the list being thrown away. The key-list root keeps the page.
    for (QTreeWidgetItem* node = m_ui->tv->currentItem(); node != nullptr; node = node->parent()) {
        if (node->parent() == root) {
            m_ui->tv->setCurrentItem(root);
            break;
        }
    }
    while (root->childCount() > 0) {
        delete root->child(root->childCount() - 1);
    }
    return true;
}

void TMainForm::EndRebuild(int32_t status, bool found) {
    QTreeWidgetItem* root = m_ui->tv->topLevelItem(0);
    if (status != 0) {
        // Selected, it shows the information of the key at its place, as a key's node would.
        AddTreeNode(root, ResStr(Res::K_GetKeyInfo_Error), ImgKey, NavKey, root->childCount());
        if (!found) {
            ExpandAll(root);
        }
        // Whatever page was shown belongs to a key of the old list, whose handle may now
        // name another key or none.
        ShowPage(PageKeyInfo);
        return;
    }
    for (int32_t i = 0; i < m_keys->KeyCount; ++i) {
        AddKeyNode(root, KeyInfoPage::DisplayName(m_keys->KeyInfos[i]), i);
        ExpandAll(root);
    }
    m_keys->ShowKeyInfo(m_keys->CurKeyIndex);
    ShowPage(PageKeyInfo);
}

void TMainForm::UpdateCertActions() {
    const KeyList& keys = *m_keys;
    const bool validKey = KeyList::InTable(keys.CurKeyIndex);
    const bool loggedIn =
        keys.KeyCount != 0 && validKey && keys.KeyLoginState[keys.CurKeyIndex] == KeyList::LoggedIn;
    const TCertNode* node = m_certPage->SelectedItem();
    const TCertNode::Role role = node != nullptr ? node->NodeRole : TCertNode::NoContainer;
    const bool containerLevel =
        node != nullptr && (role == TCertNode::Container || role == TCertNode::NoContainer);
    // A kind holding a key pair without its certificate has nothing to export or show.
    AcOutput->setEnabled(loggedIn && role == TCertNode::Kind && node->Identity().HoldsCert);
    AcDel->setEnabled(loggedIn && containerLevel && validKey &&
                      keys.KeyInfos[keys.CurKeyIndex].ContainerCount > 0);
    AcListCert->setEnabled(loggedIn && node != nullptr && role == TCertNode::Subject);
}

void TMainForm::FillCertTree(int32_t key) {
    m_certPage->FillTree(key);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // A worker is writing to the key: the window closes when its import has ended.
    if (m_certPage->ImportRunning()) {
        m_closeAfterImport = true;
        event->ignore();
        return;
    }
    if (!m_isoPage->MayClose()) {
        event->ignore();
        return;
    }
    // A rebuild held off by a lease (an ISO write stopped for the close) is not owed to a
    // closed window.
    m_keys->DropHeldRebuild();
    QMainWindow::closeEvent(event);
}

void TMainForm::tvChange(QTreeWidgetItem* node) {
    const NavTarget target = NodeTarget(node);
    // The key-list root keeps the page that was shown, so it keeps that page's key too: an
    // action on that page must not reach another key than the one it shows.
    if (target != NavKeyList) {
        m_keys->CurKeyIndex = NodeKey(node);
    }
    KeyList& keys = *m_keys;
    const int32_t key = keys.CurKeyIndex;
    switch (target) {
    case NavKeyList:
        break;
    case NavSysInfo:
        ShowPage(PageSysInfo);
        FillSystemInfo();
        break;
    case NavAbout:
        ShowPage(PageAbout);
        break;
    case NavKey:
        ShowPage(PageKeyInfo);
        keys.ShowKeyInfo(key);
        break;
    case NavChangePin:
        ShowPage(PageChangePin);
        break;
    case NavRename:
        ShowPage(PageRename);
        m_renamePage->SetKeyName(LabelText(keys.KeyInfos[key]));
        break;
    case NavCertificates:
        if (keys.KeyLoginState[key] == KeyList::LoggedIn) {
            FillCertTree(key);
            UpdateCertActions();
            ShowPage(PageCert);
        } else {
            ShowPage(PageLogin);
            m_loginPage->ui()->Lkeyname->setText(LabelText(keys.KeyInfos[key]));
            ReloadKeyObjects(key);
        }
        break;
    case NavAdmin:
        ShowPage(PageInit);
        break;
    case NavInit:
        ShowPage(PageInit);
        m_initPage->LoadInitProfile();
        break;
    case NavSoPin:
        ShowPage(PageSetSoPin);
        break;
    case NavUnlock:
        ShowPage(PageUnlock);
        break;
    case NavIso:
        ShowPage(PageIso);
        break;
    }
}

} // namespace usbkey
