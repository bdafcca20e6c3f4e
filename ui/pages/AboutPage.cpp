/*
 * Lets the user pick the PKCS#11 module and open the web and mail links. Showing the page rebuilds
 * the module list and selects the module the main window has in use; the apply button turns the
 * selected entry back into a ModuleChoice and hands it to the main window. Path and name travel in
 * the item data, so a caption can carry a failure mark without changing what is chosen. The two
 * links are labels, whose clicks arrive through an event filter.
 */
#include "AboutPage.h"

#include "Mainfrm.h"
#include "ModuleChoice.h"
#include "ModuleFailure.h"
#include "Pkcs11Modules.h"
#include "ResStrs.h"
#include "UrlOpener.h"
#include "tarnwick.h"
#include "ui_AboutPage.h"

#include <QMouseEvent>
#include <QPushButton>

namespace usbkey {

namespace {
// One past Qt::UserRole, the role in which addItem stores the path, so an entry can hold both.
constexpr int kNameRole = Qt::UserRole + 1;
} // namespace

AboutPage::AboutPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::AboutPage>()) {
    m_ui->setupUi(this);
    m_ui->Label19->installEventFilter(this);
    m_ui->Label20->installEventFilter(this);
    connect(m_ui->btnApplyModule, &QPushButton::clicked, this, &AboutPage::btnApplyModuleClick);
}

AboutPage::~AboutPage() = default;

void AboutPage::ApplyLanguageTexts() {
    m_ui->Label17->setText(ResStr(Res::About_Form_Label_URL));
    m_ui->Label18->setText(ResStr(Res::About_Form_Label_Email));
    m_ui->Label15->setText(ResStr(Res::About_Form_label_CopyRight));
    m_ui->Label20->setText(ResStr(Res::About_Form_Label_URL_Info));
    m_ui->Label19->setText(ResStr(Res::About_Form_Label_Email_Info));
    m_ui->label_language->setText(ResStr(Res::Config_Form_Language));
    m_ui->label_module->setText(ResStr(Res::S_PKCS11_Module));
    m_ui->btnApplyModule->setText(ResStr(Res::Module_btn_Apply));
    // The list is empty until FillModules has run, so entry 0 may not exist yet.
    if (m_ui->cbPKCS11Module->count() > 0) {
        m_ui->cbPKCS11Module->setItemText(0, DefaultModuleText());
    }
}

QString AboutPage::DefaultModuleText() {
    return ResStr(Res::Module_Default) + QStringLiteral(" (") + ResStr(Res::PKCS11Name) + u')';
}

void AboutPage::FillModules() {
    QComboBox* list = m_ui->cbPKCS11Module;
    list->clear();
    // The item data is the module's path (none for the module of the language files), and
    // its registration's name. A module that p11-kit would leave out because it does not load,
    // or that did not start here, is still offered, marked, with the reason beside its path.
    list->addItem(DefaultModuleText(), QString());
    for (const RegisteredModule& module : RegisteredModules()) {
        // A module that is not loadable gets the load-failure status without a call to
        // ModuleStartFailure. An empty optional leaves the entry unmarked.
        const std::optional<int32_t> failure =
            module.loadable ? ModuleStartFailure(module.path) : std::optional<int32_t>(TW_MODULE_LOAD_FAILED);
        list->addItem(failure ? module.name + QStringLiteral(" (") + ResStr(Res::K_Module_Wont_Start) + u')'
                              : module.name,
                      module.path);
        list->setItemData(list->count() - 1, module.name, kNameRole);
        list->setItemData(list->count() - 1,
                          failure ? module.path + u'\n' + ModuleFailureReason(*failure) : module.path,
                          Qt::ToolTipRole);
    }
    const std::optional<ModuleChoice>& inUse = m_main.ModuleInUse();
    if (!inUse) {
        list->setCurrentIndex(0);
        return;
    }
    // By name and file: two registrations may share a file.
    int index = -1;
    // Entry 0 is the default module and is skipped; the index < 0 condition ends the search at the
    // first match.
    for (int i = 1; i < list->count() && index < 0; ++i) {
        if (list->itemData(i).toString() == inUse->path &&
            list->itemData(i, kNameRole).toString() == inUse->name) {
            index = i;
        }
    }
    if (index < 0) {
        // Picked earlier and no longer registered, but still the one loaded.
        list->addItem(inUse->name, inUse->path);
        index = list->count() - 1;
        list->setItemData(index, inUse->name, kNameRole);
    }
    list->setCurrentIndex(index);
}

void AboutPage::btnApplyModuleClick() {
    QComboBox* list = m_ui->cbPKCS11Module;
    const QString path = list->currentData().toString();
    std::optional<ModuleChoice> choice;
    // Entry 0 has an empty path, as does a list with no selection; choice then stays empty, which
    // SwitchModule takes as the default module.
    if (!path.isEmpty()) {
        choice = ModuleChoice{list->currentData(kNameRole).toString(), path};
    }
    m_main.SwitchModule(choice);
}

void AboutPage::showEvent(QShowEvent* event) {
    TPage::showEvent(event);
    // The rebuild also drops a selection that was never applied, as the list returns to the module
    // in use.
    FillModules();
}

void AboutPage::Label19Click() {
    OpenAddress(QStringLiteral("mailto:") + m_ui->Label19->text());
}

void AboutPage::Label20Click() {
    const QString address = m_ui->Label20->text();
    if (!OpenAddress(address)) {
        StartProgram(QString::fromUtf16(kSystemBrowser), {address});
    }
}

bool AboutPage::eventFilter(QObject* watched, QEvent* event) {
    // Acts on release of the left button and returns true, so the label itself does not receive
    // that event; other events go on to the base class.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == m_ui->Label19) {
            Label19Click();
            return true;
        }
        if (watched == m_ui->Label20) {
            Label20Click();
            return true;
        }
    }
    return TPage::eventFilter(watched, event);
}

} // namespace usbkey
