// The pending-import record: what lets an import that was cut off be undone later, and
// only then.
//
// An import creates several objects, and a key pulled out in the middle cannot have the
// ones already created destroyed again. So before the first of them, a private data object
// (CKA_APPLICATION "usbkey-admin pending import") goes onto the key naming the CKA_ID the
// new objects carry, and it goes again once they are all there, or all gone. The
// certificate is always created last, so a record whose id no certificate carries marks an
// import that did not finish: the holder's next login destroys the certificates and keys
// carrying that id, then the record.
//
// The record names its owner: a random number drawn once per process, the process id and
// its start time, the boot it runs in, and when the import began. Another program using
// the library (or a second window) that logs in while an import is between its objects
// leaves the record alone while its owner runs, and for at most kPendingBound after the
// import began; only a record whose owner is gone is acted on. The owner checks at the end
// that its record is still there, so an import undone under it is never reported as made.
// The layout is in docs/key-format.md.
#pragma once

#include "Module.h"
#include "Objects.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarnwick {

// How long a running owner's record is respected: an import takes seconds.
inline constexpr std::chrono::seconds kPendingBound{600};

// The record for an import whose objects will carry `id`, owned by this process now.
void PendingRecordTemplate(Template& tpl, const std::vector<unsigned char>& id);

// Removes the record at the end of an import whose objects are all in place. CKR_OK when it
// was removed; TW_IMPORT_UNDONE when it was gone already, that is, another program undid
// the import under it (its owner looked gone); else the failure, and the next login
// removes it.
CK_RV EndPendingImport(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE record);

// Removes what imports cut off by a pulled-out key (or a process that died) left behind.
// Needs the holder's login, without which their private keys cannot be seen.
CK_RV FinishInterruptedImports(Token& key);

} // namespace tarnwick
