#include "KeyList.h"

#include "CallRVZ8ProApis.h"

#include <QTimer>

namespace usbkey {

namespace {
bool SameKey(const KeyList::KeyRef& ref, const TZ8Info& info) {
    return ref.SerialNumber == FixedFieldBytes(info.SerialNumber) &&
           ref.Label == FixedFieldBytes(info.Label) &&
           ref.Manufacturer == FixedFieldBytes(info.Manufacturer) && ref.Model == FixedFieldBytes(info.Model);
}
} // namespace

KeyList::KeyList(QObject* parent)
    : QObject(parent), TFindUSBKey(new QTimer(this)), m_rebuildAfterLeases(new QTimer(this)) {
    TFindUSBKey->setObjectName(QStringLiteral("TFindUSBKey"));
    TFindUSBKey->setInterval(1000);
    connect(TFindUSBKey, &QTimer::timeout, this, &KeyList::TFindUSBKeyTimer);
    m_rebuildAfterLeases->setInterval(200);
    connect(m_rebuildAfterLeases, &QTimer::timeout, this, [this] {
        if (!m_leases.Held()) {
            m_rebuildAfterLeases->stop();
            RebuildKeyList();
        }
    });
}

int32_t KeyList::RebuildKeyList() {
    if (m_leases.Held()) {
        m_rebuildAfterLeases->start();
        return Status::RebuildHeldOff;
    }
    ++m_generation;
    KeyLoginState.fill(Absent);
    for (TZ8Info& info : KeyInfos) {
        info = TZ8Info{};
    }
    if (m_view.BeginRebuild && !m_view.BeginRebuild()) {
        return Status::NoKey;
    }
    const auto end = [this](int32_t status, bool found) {
        if (m_view.EndRebuild) {
            m_view.EndRebuild(status, found);
        }
        return status;
    };

    int32_t count = 0;
    const int32_t found = FindKeys(count);
    KeyCount = count;
    if (found != 0) {
        return end(found, false);
    }
    // The key table has room for the most keys a discovery reports; never index past it.
    KeyCount = std::min(KeyCount, kMaxKeys);
    for (int32_t i = 0; i < KeyCount; ++i) {
        if (const int32_t status = GetKeyInfo(i, KeyInfos[i]); status != 0) {
            return end(status, true);
        }
    }
    CurKeyIndex = 0;
    for (int32_t i = 0; i < KeyCount; ++i) {
        KeyLoginState[i] = Connected;
    }
    return end(0, true);
}

void KeyList::MarkNotLoggedIn(int32_t key) {
    if (key >= 0 && key < KeyCount && InTable(key)) {
        KeyLoginState[key] = Connected;
    }
}

void KeyList::ShowKeyInfo(int32_t key) {
    if (m_view.ClearKeyInfo) {
        m_view.ClearKeyInfo();
    }
    if (!InTable(key)) {
        return;
    }
    // A failed read leaves the key's record as the last good read left it: the rename and
    // login pages show its name, the PIN change checks its bounds.
    TZ8Info info = KeyInfos[key];
    if (GetKeyInfo(key, info) != 0) {
        return;
    }
    KeyInfos[key] = std::move(info);
    GetPinState(CurKeyIndex, kPinTypeUser, PinState);
    if (m_view.ShowKeyInfo) {
        m_view.ShowKeyInfo(KeyInfos[key], PinState);
    }
}

void KeyList::DropHeldRebuild() {
    m_rebuildAfterLeases->stop();
}

KeyList::KeyRef KeyList::Ref(int32_t key) const {
    KeyRef ref;
    ref.Key = key;
    ref.Generation = m_generation;
    if (InTable(key)) {
        const TZ8Info& info = KeyInfos[key];
        ref.SerialNumber = FixedFieldBytes(info.SerialNumber).toByteArray();
        ref.Label = FixedFieldBytes(info.Label).toByteArray();
        ref.Manufacturer = FixedFieldBytes(info.Manufacturer).toByteArray();
        ref.Model = FixedFieldBytes(info.Model).toByteArray();
    }
    return ref;
}

int32_t KeyList::Resolve(const KeyRef& ref, int32_t& key) const {
    key = -1;
    if (ref.Key < 0 || ref.Key >= KeyCount || !InTable(ref.Key)) {
        return Status::KeyGone;
    }
    if (ref.Generation == m_generation) {
        // Not listed again: the handle still names the key it was taken for (the library
        // refuses a handle whose slot now holds another token).
        key = ref.Key;
        return KeyLoginState[key] == Absent ? Status::KeyGone : Status::Ok;
    }
    int32_t match = -1;
    for (int32_t i = 0; i < KeyCount && InTable(i); ++i) {
        if (KeyLoginState[i] != Absent && SameKey(ref, KeyInfos[i])) {
            if (match >= 0) {
                // Two keys look alike: neither is known to be the one that was meant.
                return Status::KeyGone;
            }
            match = i;
        }
    }
    if (match < 0) {
        return Status::KeyGone;
    }
    key = match;
    return Status::Ok;
}

void KeyList::ArmKeySearch(int32_t tries) {
    UsbRetryCountdown = tries;
    // A running timer keeps its interval; only the countdown starts afresh.
    if (!TFindUSBKey->isActive()) {
        TFindUSBKey->start();
    }
}

void KeyList::TFindUSBKeyTimer() {
    // An operation holds a key handle (an import's worker, an ISO write, a question waiting
    // for the user): renumbering the keys now would pull the key from under it. The try
    // waits for a later tick instead of being spent. The import dialog holds no lease: the
    // rebuild closes it instead.
    if (m_leases.Held()) {
        return;
    }
    --UsbRetryCountdown;
    if (UsbRetryCountdown <= 0) {
        TFindUSBKey->stop();
        return;
    }
    const int32_t status = RebuildKeyList();
    if (status == 0) {
        TFindUSBKey->stop();
    }
    emit SearchRebuilt(status);
}

} // namespace usbkey
