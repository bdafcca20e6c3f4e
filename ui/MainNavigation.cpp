// The window's navigation tree: its roots, the subtree of every key, and what selecting a
// node opens.
#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "ResStrs.h"
#include "UiText.h"
#include "pages/InitPage.h"
#include "pages/KeyInfoPage.h"
#include "pages/LoginPage.h"
#include "pages/RenamePage.h"
#include "ui_LoginPage.h"
#include "ui_Mainfrm.h"

#include <QLabel>
#include <QTreeWidget>

namespace usbkey {

namespace {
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
