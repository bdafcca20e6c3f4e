/*
 * Builds the tree of containers, kinds, certificates and keys from what the key holds, and answers
 * which node is selected. Fill reads both kinds of a container, stores their identities in the
 * nodes and collects the expiry dates on the way. Those stored identities are what later lets a
 * caller tell whether the key still holds what was shown. Pictures are kept as item data, and
 * ShowExpansion matches them to the open or closed state after each filling and whenever a node is
 * opened or closed.
 */
#include "CertTree.h"

#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "ResStrs.h"

#include <QSignalBlocker>
#include <QTreeWidget>

namespace usbkey {

namespace {

// The pictures for a closed and an opened node; nodes that look the same either way store one
// number in both.
constexpr int kImageRole = Qt::UserRole;
constexpr int kExpandedImageRole = Qt::UserRole + 1;
// The picture a node shows now, so that only a change of state touches the model.
constexpr int kShownImageRole = Qt::UserRole + 2;
// The tree's second column: a certificate's validity.
constexpr int kValidityColumn = 1;

// The item type of the tree's nodes, which carry what they show.
class CertTreeItem : public QTreeWidgetItem {
public:
    // NodeOf checks this type before it casts, so it must differ from that of any other item put
    // in the tree.
    static constexpr int kType = QTreeWidgetItem::UserType + 1;
    explicit CertTreeItem(TCertNode node) : QTreeWidgetItem(kType), m_node(std::move(node)) {}
    const TCertNode& Node() const { return m_node; }

private:
    // Constant, so a node keeps describing the moment it was read; new contents come only with new
    // items.
    const TCertNode m_node;
};

} // namespace

QString KindText(int32_t kind) {
    return ResStr(kind == kCertKindExchange ? Res::K_Cert_mode1 : Res::K_Cert_mode2);
}

CertTree::CertTree(QTreeWidget* tree) : m_tree(tree), m_record(std::make_unique<TZ8CertInfo>()) {}

// An EC key of 256 bits gives "(EC P-256)" and an RSA key of 2048 bits "(RSA2048)". Any algorithm
// other than EC takes the RSA form.
QString CertTree::KeyText(const TZ8CertInfo& info) {
    // A public key the key would not describe shows no size rather than a made-up one.
    if (info.KeyBits <= 0) {
        return {};
    }
    // An EC key is named by its curve, as P-256 and P-384 keys are known; the library
    // reports the size of the curve's field.
    if (info.KeyAlgorithm == kKeyAlgorithmEc) {
        return QStringLiteral("(EC P-%1)").arg(info.KeyBits);
    }
    return QStringLiteral("(RSA%1)").arg(info.KeyBits);
}

// Only a container's node carries the identities of both kinds, so any other node is answered as
// changed and nothing is deleted on its word.
int32_t CertTree::StillHolds(int32_t key, const TCertNode& container) {
    if (container.NodeRole != TCertNode::Container) {
        return Status::ItemChanged;
    }
    return ContainerStillHolds(key, container.ContainerName, container.Kinds);
}

// Without a parent the item goes to the top level. The tree owns it either way, and the next
// clear() deletes it. The item keeps its own copy of `node`, so Fill can go on altering its
// variable.
QTreeWidgetItem* CertTree::AddNode(QTreeWidgetItem* parent, const QString& text, int image, int expandedImage,
                                   const TCertNode& node) {
    auto* item = new CertTreeItem(node);
    if (parent != nullptr) {
        parent->addChild(item);
    } else {
        m_tree->addTopLevelItem(item);
    }
    item->setText(0, text);
    item->setIcon(0, TMainForm::TreeIcon(image));
    // A new item is closed, so the closed picture is recorded as the one shown until ShowExpansion
    // runs.
    item->setData(0, kShownImageRole, image);
    item->setData(0, kImageRole, image);
    item->setData(0, kExpandedImageRole, expandedImage);
    return item;
}

// Starts from nothing each time, so both the nodes and the expiry list belong to this key alone.
// All earlier node pointers end here.
void CertTree::Fill(int32_t key, TZ8Info& info) {
    m_tree->clear();
    m_expiries.clear();
    if (!KeyList::InTable(key)) {
        return;
    }
    LoadContainerNames(key, info);
    // The count limits the index into `ContainerNames`, so it is held within that array's size.
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    if (count == 0) {
        // With no containers a single placeholder is shown; its node names no container, and the
        // loop below does not run.
        AddNode(nullptr, ResStr(Res::K_Null_cont), TMainForm::ImgFolderClosed, TMainForm::ImgFolderOpen, {});
    }
    TZ8CertInfo& record = *m_record;
    for (int i = 0; i < count; ++i) {
        const QString& name = info.ContainerNames[i];
        // Both kinds are read before the container's node is made, so that it carries them.
        struct KindRead {
            TKindIdentity identity;
            bool decoded = false;
            TZ8CertInfo record;
        };
        std::array<std::unique_ptr<KindRead>, 2> reads;
        TCertNode containerNode{TCertNode::Container, name, 0, {}};
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            auto read = std::make_unique<KindRead>();
            // The same `record` is filled for each kind, so it is copied before the second read
            // overwrites the first.
            read->identity = ReadKindIdentity(key, name, kind, record, &read->decoded);
            read->record = record;
            // The exchange kind goes to slot 0 and the signature kind to slot 1, the same order
            // Shows relies on.
            containerNode.Kinds[kind - 1] = read->identity;
            reads[kind - 1] = std::move(read);
        }
        QTreeWidgetItem* containerItem =
            AddNode(nullptr, name + ResStr(Res::K_Cont), TMainForm::ImgFolderClosed, TMainForm::ImgFolderOpen,
                    containerNode);
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            const KindRead& read = *reads[kind - 1];
            const TKindIdentity& identity = read.identity;
            // The kind gets no node of its own, but its identity is already in the container's
            // node and still counts when the container is compared.
            if (!identity.Shown) {
                continue;
            }
            TCertNode node{TCertNode::Kind, name, kind, {}};
            node.Kinds[kind - 1] = identity;
            QTreeWidgetItem* kindItem =
                AddNode(containerItem,
                        identity.HoldsCert
                            ? KindText(kind)
                            : ResStr(kind == kCertKindExchange ? Res::K_Pair_mode1 : Res::K_Pair_mode2),
                        TMainForm::ImgFolderClosed, TMainForm::ImgFolderOpen, node);
            // A certificate that could not be decoded ends with its kind's node, as there is
            // nothing to name it by. A key pair without a certificate goes on and shows its keys.
            if (identity.HoldsCert && !read.decoded) {
                continue;
            }
            const QString keyText = KeyText(read.record);
            if (read.decoded) {
                node.NodeRole = TCertNode::Subject;
                QTreeWidgetItem* subjectItem =
                    AddNode(kindItem, read.record.SubjectName, TMainForm::ImgCertificate,
                            TMainForm::ImgCertificate, node);
                // A date that could not be read does not count as expired.
                const bool expired =
                    read.record.NotAfter.isValid() && read.record.NotAfter < QDateTime::currentDateTimeUtc();
                subjectItem->setText(kValidityColumn,
                                     (expired ? ResStr(Res::K_Cert_Expired) : ResStr(Res::K_Valid_To)) +
                                         u' ' + read.record.ValidTo);
                if (expired) {
                    subjectItem->setForeground(0, Qt::red);
                    subjectItem->setForeground(kValidityColumn, Qt::red);
                }
                m_expiries.push_back({name, kind, read.record.SubjectName, read.record.NotAfter});
            }
            // The same node is reused with only its role changed, so subject and key nodes carry
            // the kind's identity too.
            node.NodeRole = TCertNode::PublicKey;
            AddNode(kindItem, ResStr(Res::K_RSA_Pub) + keyText, TMainForm::ImgKeyPair, TMainForm::ImgKeyPair,
                    node);
            if (identity.HasPrivateKey) {
                node.NodeRole = TCertNode::PrivateKey;
                AddNode(kindItem, ResStr(Res::K_RSA_Pri) + keyText, TMainForm::ImgSingleKey,
                        TMainForm::ImgSingleKey, node);
            }
        }
    }
    {
        // The pictures follow once the view has laid out the opened rows.
        const QSignalBlocker quiet(m_tree);
        // With signals blocked, expanding does not queue a picture update for each node; the one
        // call to ShowExpansion below covers them all.
        m_tree->expandAll();
    }
    ShowExpansion();
}

// Walks all items with a list of pending ones instead of recursion. The order does not matter,
// since each item depends only on its own state.
void CertTree::ShowExpansion() {
    std::vector<QTreeWidgetItem*> pending;
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        pending.push_back(m_tree->topLevelItem(i));
    }
    while (!pending.empty()) {
        QTreeWidgetItem* item = pending.back();
        pending.pop_back();
        const int image = item->data(0, item->isExpanded() ? kExpandedImageRole : kImageRole).toInt();
        if (item->data(0, kShownImageRole).toInt() != image) {
            item->setData(0, kShownImageRole, image);
            item->setIcon(0, TMainForm::TreeIcon(image));
        }
        for (int i = 0; i < item->childCount(); ++i) {
            pending.push_back(item->child(i));
        }
    }
}

// Gives null for no item or a foreign one; otherwise the pointer lives as long as the item.
const TCertNode* CertTree::NodeOf(const QTreeWidgetItem* item) {
    if (item == nullptr || item->type() != CertTreeItem::kType) {
        return nullptr;
    }
    return &static_cast<const CertTreeItem*>(item)->Node();
}

const TCertNode* CertTree::Selected() const {
    const QTreeWidgetItem* item = m_tree->currentItem();
    // An item can stay current after it is deselected, and then it must not count as the user's
    // choice.
    if (item == nullptr || !item->isSelected()) {
        return nullptr;
    }
    return NodeOf(item);
}

// The first container of that name decides. Any kind other than signature is looked up as
// exchange, and an unknown name gives false.
bool CertTree::Shows(const QString& container, int32_t kind) const {
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        const TCertNode* node = NodeOf(m_tree->topLevelItem(i));
        if (node != nullptr && node->NodeRole == TCertNode::Container && node->ContainerName == container) {
            return node->Kinds[kind == kCertKindSignature ? 1 : 0].Shown;
        }
    }
    return false;
}

// Climbs from the selected node to its container: a private key under the third container gives 2.
// The result is 0 both for the first container and for no selection, so it cannot tell these
// apart.
int CertTree::SelectedContainerPosition() const {
    const QTreeWidgetItem* node = m_tree->currentItem();
    if (node == nullptr || !node->isSelected()) {
        return 0;
    }
    while (node->parent() != nullptr) {
        node = node->parent();
    }
    return std::max(0, m_tree->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(node)));
}

} // namespace usbkey
