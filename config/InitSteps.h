#pragma once

// Initialising a key from a profile, as every front end does it: which values of the
// profile are used and within which bounds, what must be there, the block built from them,
// the questions before the wipe, and the initialisation itself. Front ends add only how they
// ask, tell and read the PINs.

#include "CallRVZ8ProApis.h"
#include "InitProfile.h"
#include "PinTry.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace usbkey {

// A profile named by the caller: larger than any profile, it is refused unread.
inline constexpr qint64 kMaxInitProfileSize = 64 * 1024;
enum class ProfileRead { Read, Missing, Unreadable, TooLarge };
// Reads the profile at `path` into `record`; only a regular file is read (a FIFO would keep
// the caller waiting for a writer).
ProfileRead ReadProfileFile(const QString& path, TZ8ProBaseInfo& record);

// The bounds a profile's counts are kept in (the initialise page's spin edits show the
// same): a value outside them is taken as the nearest bound.
inline constexpr int32_t kInitMinPinLenBound = 4;
inline constexpr int32_t kInitMaxPinLenBound = 16;
inline constexpr int32_t kInitMinRetries = 1;
inline constexpr int32_t kInitMaxRetries = 15;
// The manufacturer, issuer and PIN fields of the block take at most this many bytes.
inline constexpr int kInitFieldBytes = 32;

// The profile's six counts brought within the bounds above, as they are checked and sent.
struct InitCounts {
    int32_t userPinRetries = 0;
    int32_t soPinRetries = 0;
    int32_t minUserPinLen = 0;
    int32_t maxUserPinLen = 0;
    int32_t minSoPinLen = 0;
    int32_t maxSoPinLen = 0;
};
InitCounts InitCountsOf(const TZ8ProBaseInfo& profile);

// Why values cannot initialise a key, in the order they are checked.
enum class InitRefusal {
    None,
    NoLabel,             // the key needs a name
    NoManufacturer,      // and a manufacturer text
    SoPinLength,         // the SO PIN it gets lies outside the SO PIN bounds
    UserPinLength,       // the user PIN outside the user PIN bounds
    LabelTooLong,        // over 31 bytes of UTF-8
    ManufacturerTooLong, // over its field
    IssuerTooLong,       // over its field
};

// Checks the values as given: `soPin` is the SO PIN the key ends with. Texts are refused,
// never cut, when they do not fit their field; PIN lengths count characters, and a PIN
// whose code-page form does not fit its field is refused with the length rule.
InitRefusal CheckInitValues(const TZ8ProBaseInfo& profile, const QString& soPin, const QString& userPin);
// What the user is told of a refusal (the window never starts without a name and a
// manufacturer; a front end that can says so itself).
QString InitRefusalText(InitRefusal refusal);
// Why a key could not be initialised, where the module's answer says more than a failure.
QString InitFailureText(int32_t status);

// The initialisation block of the values (every byte zero first).
void FillFormatParams(const TZ8ProBaseInfo& profile, const QString& soPin, const QString& userPin,
                      TFormatParams& params);

// The question that tells what initialising wipes besides the certificates and our own
// records, counted by kind; empty when nothing else goes. No count: the key could not be
// read, so the question says everything goes.
QString FormatWipesQuestion(const std::optional<FormatWipes>& wipes);

// The questions before a key is wiped, asked through `ask` (true for yes): what else goes,
// where anything does, then that the certificates go. The key is counted again once both
// are answered, so that what another program wrote meanwhile is asked about too. True when
// every question was answered yes; `told` receives the last count (none: unreadable).
bool ConfirmFormatWipe(int32_t key, const std::function<bool(const QString&)>& ask,
                       std::optional<FormatWipes>* told = nullptr);

// True for a key without PINs yet: initialising it sets its first SO PIN.
bool KeyIsBlank(int32_t key);

struct InitResult {
    InitRefusal refusal = InitRefusal::None;
    // The initialisation's status; after it, that of the SO PIN change when one was asked.
    int32_t status = 0;
    // The key was wiped and initialised (also when the SO PIN change after it failed: the key
    // then keeps the SO PIN it was initialised with).
    bool initialised = false;
    // The initialisation's outcome as a try of the SO PIN: Wrong or Blocked with the tries
    // left when it refused the PIN, KeyBusy, Failed for any other refusal, Taken on success.
    PinTryResult soPin;
};

// Initialises the key with the profile's values (counts kept within the bounds). `soPin` is the key's SO PIN:
// its current one when it is initialised, which the wipe checks as a counted try, or for a blank key the one
// it gets. A non-empty `newSoPin` is the SO PIN the key ends with: a blank key is initialised with it, an
// initialised one has its SO PIN changed to it afterwards. No question is asked here: the caller asks first
// (ConfirmFormatWipe).
InitResult InitialiseFromProfile(int32_t key, const TZ8ProBaseInfo& profile, const QString& soPin,
                                 const QString& userPin, const QString& newSoPin = {});

} // namespace usbkey
