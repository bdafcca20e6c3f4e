#pragma once

#include "KeyLease.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QObject>
#include <array>
#include <cstdint>
#include <functional>

class QTimer;

namespace usbkey {

// The table of keys the window shows and what keeps it: the discovery (`RebuildKeyList`),
// the re-discovery after a device change (`TFindUSBKey` and its tries), the leases that hold
// the numbering still and the count of rebuilds. Key handles are the binding's: the n-th key
// of the last discovery. Whoever keeps one across anything that runs events keeps a
// `KeyRef` instead and resolves it when it acts.
class KeyList : public QObject {
    Q_OBJECT
public:
    // Slots of the key table: the most keys a discovery reports, plus one.
    static constexpr int kKeySlots = 33;

    // The values of `KeyLoginState`.
    enum LoginState : int32_t {
        Absent = 0,
        Connected = 1,
        LoggedIn = 2,
    };

    // A key as the library tells keys apart, and the discovery it was read in.
    struct KeyRef {
        int32_t Key = -1;
        uint64_t Generation = 0;
        QByteArray SerialNumber;
        QByteArray Label;
        QByteArray Manufacturer;
        QByteArray Model;
    };

    // What the window does around the table: before a rebuild (false: there is nowhere to
    // list keys, and nothing is searched), after it (`found` false when the search itself
    // failed), and the key information list.
    struct View {
        std::function<bool()> BeginRebuild;
        std::function<void(int32_t status, bool found)> EndRebuild;
        std::function<void()> ClearKeyInfo;
        std::function<void(const TZ8Info&, const TPinState&)> ShowKeyInfo;
    };

    explicit KeyList(QObject* parent);

    int32_t KeyCount = 0;
    int32_t CurKeyIndex = 0;
    std::array<TZ8Info, kKeySlots> KeyInfos{};
    std::array<int32_t, kKeySlots> KeyLoginState{}; // LoginState values
    TPinState PinState{};
    // Re-discovery tries left after a USB arrival or removal.
    int32_t UsbRetryCountdown = 3;
    QTimer* TFindUSBKey; // re-discovery after a USB arrival or removal

    void SetView(View view) { m_view = std::move(view); }

    // Finds the keys again and fills the table; the status of the discovery. While a lease
    // is out (an import, an ISO write, a question about a key) the rebuild is held off until
    // the last lease is returned, and the status is Status::RebuildHeldOff.
    int32_t RebuildKeyList();
    // Reads a key's information and user PIN state again and shows them.
    void ShowKeyInfo(int32_t key);
    // Records that the library no longer holds the user's login on a key: after any PIN
    // check (the library logs the key out first) and after an initialisation.
    void MarkNotLoggedIn(int32_t key);
    // Whether `key` names a slot of the table (not whether a key is there).
    static bool InTable(int32_t key) { return key >= 0 && key < kKeySlots; }

    KeyLeases& Leases() { return m_leases; }
    // Counts the rebuilds that renumbered the keys.
    uint64_t KeyListGeneration() const { return m_generation; }
    // Drops a rebuild that waits for the leases (the window is closing).
    void DropHeldRebuild();

    // The reference to a key of the current table.
    KeyRef Ref(int32_t key) const;
    // Today's handle of the referenced key: its own while the keys were not listed again,
    // else the one key of the new list that is the same key. Status::KeyGone when there is
    // none (pulled out, swapped, or no longer told apart), and `key` is then -1.
    int32_t Resolve(const KeyRef& ref, int32_t& key) const;

    // Starts the countdown of re-discoveries; a running timer keeps its pace.
    void ArmKeySearch(int32_t tries);
    void TFindUSBKeyTimer();

signals:
    // A re-discovery of the timer has run, with its status.
    void SearchRebuilt(int32_t status);

private:
    View m_view;
    KeyLeases m_leases;
    uint64_t m_generation = 0;
    // Runs the rebuild that was asked for while a lease was out, once the last one is back.
    QTimer* m_rebuildAfterLeases;
};

} // namespace usbkey
