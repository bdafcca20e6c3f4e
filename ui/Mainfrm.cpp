#include "Mainfrm.h"

#include "Application.h"
#include "CallRVZ8ProApis.h"
#include "IMfrm.h"
#include "KeyDeviceWatch.h"
#include "LanguageChoice.h"
#include "MessageBoxes.h"
#include "ModuleFailure.h"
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
      TCloseProject(new QTimer(this)), Timer1(new QTimer(this)), TRegCert(new QTimer(this)),
      m_ui(std::make_unique<Ui::TMainForm>()), m_keys(new KeyList(this)) {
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
        if (current == nullptr) {
            return;
        }
        try {
            tvChange(current);
        } catch (const std::exception& error) {
            ReportError(error);
        }
    });
    // Update handlers run whenever the event loop is about to wait, as idle-time handlers do.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TMainForm::RunActionUpdates);
    }

    CreateWindow();
}

TMainForm::~TMainForm() = default;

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
    m_initPage->AcInit->setText(ResStr(Res::Admin_btn_Init));
    m_setSoPinPage->AcSetSOPIN->setText(ResStr(Res::Admin_btn_SOPIN));
    m_unlockPage->AcUnlock->setText(ResStr(Res::Admin_btn_Unlock));
    m_isoPage->AcDownISO->setText(ResStr(Res::Admin_btn_DownISO));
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
        NoteModuleStart(choice->path, status);
        if (status == 0) {
            m_moduleInUse = choice;
            return 0;
        }
        // Shown once the window is up; the user can pick another module on the About page.
        const QString notice = ModuleFailureNotice(choice->name, choice->path, status,
                                                   ResStr(Res::K_Module_Fallback) + QStringLiteral(": ") +
                                                       ResStr(Res::PKCS11Name));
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
    // Written aside first, so that a pick that cannot be stored changes nothing, and put in
    // place only once its module runs.
    std::optional<PendingModuleChoice> pending;
    try {
        pending.emplace(choice);
    } catch (const std::exception& error) {
        ReportError(error);
        return;
    }
    const QString path = choice ? choice->path : ResStr(Res::PKCS11Name);
    const int32_t status = InitTokenLibrary(path);
    NoteModuleStart(path, status);
    if (status != 0) {
        TModuleInfo running;
        if (GetModuleInfo(running) != 0) {
            // The library lost the module in use too (it was the one that failed again).
            const std::optional<ModuleChoice> previous = m_moduleInUse;
            if (StartTokenLibrary(previous) != 0) {
                TokenLibReady = false;
                TCloseProject->start();
                return;
            }
            m_keys->RebuildKeyList();
        }
        // Otherwise the module in use still runs with its keys and logins, and the stored pick
        // stays as it was.
        const QString inUse = m_moduleInUse ? m_moduleInUse->name : ResStr(Res::PKCS11Name);
        ShowInfo(this, ModuleFailureNotice(choice ? choice->name : path, path, status,
                                           ResStr(Res::K_Module_Kept) + QStringLiteral(": ") + inUse));
        m_aboutPage->FillModules();
        return;
    }
    m_moduleInUse = choice;
    try {
        pending->Commit();
    } catch (const std::exception& error) {
        ReportError(error);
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
    m_certPage->AcOutput->setEnabled(loggedIn && role == TCertNode::Kind && node->Identity().HoldsCert);
    m_certPage->AcDel->setEnabled(loggedIn && containerLevel && validKey &&
                                  keys.KeyInfos[keys.CurKeyIndex].ContainerCount > 0);
    m_certPage->AcListCert->setEnabled(loggedIn && node != nullptr && role == TCertNode::Subject);
    m_certPage->AcRequestUpdate(loggedIn);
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

} // namespace usbkey
