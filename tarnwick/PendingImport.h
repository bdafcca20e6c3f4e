// The pending-import record: what lets an import that was cut off be undone later, and
// only then, and only that import.
//
// An import creates several objects, and a key pulled out in the middle cannot have the
// ones already created destroyed again. So before the first of them, a private data object
// (CKA_APPLICATION "usbkey-admin pending import") goes onto the key naming each key it is
// about to create by class, CKA_ID and the hash of its public key, and it goes again once
// they are all there, or all gone. The certificate is always created last, so a key that
// no certificate holds marks an import that did not finish: the holder's next login
// destroys the keys the record names, then the record.
//
// Only a private record is honoured: nothing but the holder's login creates one, while a
// public object with our application may come from any program that can write to the key
// (on SoftHSM2, anyone who can write its token folder). A record that does not name its
// objects in the current layout is left alone as well. Neither is ever acted on; each is
// said once per process on standard error, with the key and the record's handle.
//
// The record names its owner: a random number drawn once per process, the process id and
// its start time, the boot it runs in, and when the import began. Another program using
// the library (or a second window) that logs in while an import is between its objects
// leaves the record alone while its owner runs, and for at most kPendingBound after the
// import began; only a record whose owner is gone is acted on. The owner checks at the end
// that its record is still there, so an import undone under it is never reported as made.
// The layout is in docs/key-format.md.
#pragma once

#include "KeyFacts.h"
#include "Module.h"
#include "Objects.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarnwick {

// How long a running owner's record is respected: an import takes seconds.
inline constexpr std::chrono::seconds kPendingBound{600};

// One key an import creates, as its record names it.
struct PendingObject {
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY; // or CKO_PUBLIC_KEY
    std::vector<unsigned char> id;                 // CKA_ID, at most 255 bytes
    PublicKeyHash hash{};                          // HashOfPublicKey of the pair's public key
};

// The record for an import of those keys, owned by this process now; false when they
// cannot be named (none, more than 255, an id over 255 bytes).
bool PendingRecordTemplate(Template& tpl, const std::vector<PendingObject>& objects);

// Removes the record at the end of an import whose objects are all in place. CKR_OK when it
// was removed; TW_IMPORT_UNDONE when it was gone already, that is, another program undid
// the import under it (its owner looked gone); else the failure, and the next login
// removes it.
CK_RV EndPendingImport(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE record);

// Removes what imports cut off by a pulled-out key (or a process that died) left behind.
// Needs the holder's login, without which their private keys cannot be seen.
CK_RV FinishInterruptedImports(Token& key);

} // namespace tarnwick
