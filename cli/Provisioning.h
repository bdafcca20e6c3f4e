#pragma once

// Preparing one key of a batch: initialised from the profile, its key pairs made with their
// requests, the answers installed where a certification authority is configured, its
// certificates registered when asked. Only the token library's binding is called; the
// command line and the benchmark both run this.

#include "InitProfile.h"
#include "PinTry.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace usbkey {

// One key pair a batch makes on every key: TYPE:KIND:SUBJECT on the command line.
struct BatchKeyPair {
    int32_t keyType = kKeyGenRsa2048;
    int32_t kind = kCertKindSignature;
    // "CN=...,O=...,OU=...,emailAddress=..." ("\\," for a comma in a value); "{serial}" and
    // "{label}" stand for the key's.
    QString subjectTemplate;

    // None when `text` does not read as TYPE:KIND:SUBJECT (type rsa2048, rsa3072, ec-p256 or
    // ec-p384; kind exchange or signature; a subject with a common name); `problem` says why.
    static std::optional<BatchKeyPair> Parse(const QString& text, QString& problem);
    // The subject for one key; the pair's container is named after its common name.
    TCertSubject SubjectFor(const QByteArray& serial, const QByteArray& label) const;
};

// A key pair made on a key, and its request.
struct MadePair {
    QString container;
    int32_t kind = 0;
    int32_t keyType = 0;
    QString subject; // as given, after the key's serial and label were put in
    QString requestPem;
    QByteArray id; // the pair's CKA_ID
    QByteArray publicKeyHash;
};

// The steps, as the inventory names the one that failed.
enum class PrepareStep { Initialise, Login, KeyGen, Request, Install, Register, Read };
QString StepName(PrepareStep step);

struct PreparePlan {
    const TZ8ProBaseInfo* profile = nullptr;
    std::vector<BatchKeyPair> keyGens;
    bool registerCerts = false;
    // Installs the certificate issued for a pair once a certification authority is
    // configured; left empty until then, and the step is passed over.
    std::function<int32_t(int32_t key, const MadePair& pair)> install;
    // Runs last, while the holder is still logged in, to read what the key holds now.
    std::function<void(int32_t key)> readBack;
};

struct PrepareResult {
    bool ok = false;
    PrepareStep failedStep = PrepareStep::Initialise;
    int32_t status = 0;
    // The wipe's check of the SO PIN, as a try: Wrong or Blocked stop a batch, whose keys all
    // share that SO PIN, before it costs a try on every key.
    PinTryResult soPin;
    std::vector<MadePair> pairs;
};

// Prepares the key the handle names, its values checked as the initialisation checks them
// (CheckInitValues). The key is logged out after it, whatever happened.
PrepareResult PrepareKey(int32_t key, const PreparePlan& plan, const QString& soPin, const QString& userPin);

// Whether the key holds nothing that initialising it would destroy and that no batch of
// ours made: no container or certificate, and no key, secret or data object of another
// program that can be seen without a login.
bool NothingToWipe(int32_t key);

} // namespace usbkey
