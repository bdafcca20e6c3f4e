#pragma once

#include "CertSteps.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTreeWidgetItem>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class QTreeWidget;

namespace usbkey {

// What a node of the certificate tree shows: the container it belongs to, the kind, and the
// identity of what it shows. Actions read these, never the node's row.
struct TCertNode {
    enum Role { NoContainer, Container, Kind, Subject, PublicKey, PrivateKey };
    Role NodeRole = NoContainer;
    QString ContainerName;
    int32_t CertKind = 0; // 0 on a container's node
    // Both kinds on a container's node, the node's own kind (at [CertKind - 1]) below it.
    TContainerIdentity Kinds{};

    const TKindIdentity& Identity() const { return Kinds[CertKind == kCertKindSignature ? 1 : 0]; }
};

// The caption of a certificate kind: key exchange or signature.
QString KindText(int32_t kind);

// A certificate of the tree and the end of its validity, for the expiry reminder.
struct TCertExpiry {
    QString Container;
    int32_t Kind = 0;
    QString Subject;
    QDateTime NotAfter;
};

// The containers and certificates of one key as the tree `tvCert` shows them, each node
// carrying what it shows.
class CertTree {
public:
    explicit CertTree(QTreeWidget* tree);

    // Lists the key's containers into `info` and rebuilds the tree from what it reads.
    void Fill(int32_t key, TZ8Info& info);
    // What the selected node shows; null without a selection.
    const TCertNode* Selected() const;
    // What a node shows; null for a node that is not the tree's.
    static const TCertNode* NodeOf(const QTreeWidgetItem* item);
    // Whether the tree shows that kind of that container (a certificate or a key pair).
    bool Shows(const QString& container, int32_t kind) const;
    // The position of the selected node's container; 0 without a selection.
    int SelectedContainerPosition() const;
    // The certificates the last fill read, for the expiry reminder.
    const std::vector<TCertExpiry>& Expiries() const { return m_expiries; }

    // Whether the key holds, now, exactly what the container's node showed, read again: 0 when
    // its name is listed and both kinds read as they did, Status::ItemChanged when not, or the
    // status of a read that failed.
    static int32_t StillHolds(int32_t key, const TCertNode& container);

    // Gives every node the picture of its state, open or closed. Called after the tree opened or
    // closed nodes, never from inside the view's own handling of that: the view lays its rows
    // out while it tells of each node it opened, and a changed picture then would change the
    // rows under it.
    void ShowExpansion();

    // The text of a certificate's key after the public- and private-key captions.
    static QString KeyText(const TZ8CertInfo& info);

private:
    QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const QString& text, int image, int expandedImage,
                             const TCertNode& node);

    QTreeWidget* const m_tree;
    const std::unique_ptr<TZ8CertInfo> m_record;
    std::vector<TCertExpiry> m_expiries;
};

} // namespace usbkey
