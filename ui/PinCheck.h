#pragma once

#include "PinTry.h"
#include "ResStrs.h"

#include <QString>
#include <cstdint>
#include <functional>

namespace usbkey {

class KeyList;
class TMainForm;

// A PIN typed on a page, checked on the key the way every page that asks for one checks it:
// the key's own state first (a PIN the key has blocked is not tried again), then the try,
// then what the user is told, and the window's note of the login, which the library ends
// before every check and which an SO login ends too.
class PinCheck {
public:
    struct Texts {
        // A wrong PIN, with the tries the key has left (0 when it has now blocked the PIN).
        std::function<QString(int32_t tries)> wrongPin;
        // Any other failure of the try: the key is absent, blank, or could not count it.
        std::function<QString(int32_t status)> failure;
    };

    // The texts most pages use: a wrong PIN tells the tries left (or that the key has now
    // blocked it), any other failure `failure` with the status.
    static Texts TriesLeftTexts(Res::Key failure);
    // Any other failure told as `failure` with the status.
    static std::function<QString(int32_t status)> FailureWithCode(Res::Key failure);

    // `pinType` is kPinTypeUser or kPinTypeSo.
    PinCheck(TMainForm& main, int32_t key, int32_t pinType, Texts texts);

    // Reads the PIN's state into the window's record; true, with the user told, when the key
    // has blocked the PIN, or another program keeps the key busy.
    bool Blocked();
    // Tries the PIN on the key. True when the key took it; else the user has been told why.
    // The user's login stands after a user PIN was taken, never after an SO PIN.
    bool Passes(const QString& pin);
    // An operation that tried the PIN itself (initialising a key checks the SO PIN inside)
    // failed with `status`: the user is told why, as a refused try would be.
    void Refused(int32_t status, int32_t tries);

private:
    void Tell(const PinTryResult& result);

    TMainForm& m_main;
    KeyList& m_keys;
    const int32_t m_key;
    const int32_t m_pinType;
    const Texts m_texts;
};

} // namespace usbkey
