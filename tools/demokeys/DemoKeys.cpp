/*
 * Sets up a folder of SoftHSM2 tokens through the token library, fills one of them with containers
 * and certificates, and adds sample files for import. MakeDemoKeys drives the run: it writes a
 * configuration, points SoftHSM2 at it, loads the module, formats two tokens, and renames the
 * configuration as the very last step. The helpers refer to tokens by label and look them up again
 * through FindKey instead of keeping handles between steps. Failed steps throw, and MakeDemoKeys
 * turns the exceptions into a message and exit code 1.
 */
#include "DemoKeys.h"

#include "DemoCerts.h"
#include "SecretBytes.h"
#include "tarnwick.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <array>
#include <cstring>
#include <stdexcept>

namespace usbkey {

namespace {

constexpr char kConfName[] = "softhsm2.conf";
// The configuration is written under this name first and renamed when everything is
// made, so its presence says that an earlier run finished.
constexpr char kUnfinishedConfName[] = ".softhsm2.conf.making";

// Carries a QString to the handler in MakeDemoKeys. It does not derive from std::exception, so it
// needs a catch clause of its own beside the one for the certificate code's std::runtime_error.
class Failure {
public:
    explicit Failure(QString text) : m_text(std::move(text)) {}
    const QString& text() const { return m_text; }

private:
    QString m_text;
};

// The cast to unsigned keeps a negative status readable: -1 is shown as 0xffffffff, and 5 as
// 0x00000005.
void Check(int32_t status, const QString& what) {
    if (status != TW_OK) {
        throw Failure(what + QStringLiteral(" failed with status 0x%1")
                                 .arg(static_cast<uint32_t>(status), 8, 16, QLatin1Char('0')));
    }
}

// The initialisation block of token_format; wiped when it goes, as it holds the PINs.
class FormatParams {
public:
    // Text fields start every 32 bytes from 0 to 128, and six single-byte counts follow at 160, so
    // the block must hold at least 166 bytes.
    FormatParams(const QByteArray& label, const char* soPin, const char* userPin) {
        put(0, label);
        put(32, "Corvane");
        put(64, "Corvane Demo CA");
        put(96, soPin);
        put(128, userPin);
        const uint8_t counts[] = {10, 10, 4, 16, 4, 16}; // tries and PIN length bounds
        std::memcpy(m_block.data() + 160, counts, sizeof counts);
    }
    // Copying is ruled out so that the PINs exist in one block only, the one the destructor wipes.
    FormatParams(const FormatParams&) = delete;
    FormatParams& operator=(const FormatParams&) = delete;
    ~FormatParams() { WipeBytes(m_block.data(), m_block.size()); }
    const uint8_t* data() const { return m_block.data(); }

private:
    // Copies at most 31 bytes of a 32-byte field. As the block starts zeroed, a zero byte always
    // follows the text: "Demo Key 1" fills bytes 0 to 9 and leaves 10 to 31 zero. Longer text is
    // cut without an error, and FindKey would then not match the full label.
    void put(std::size_t offset, QByteArrayView text) {
        std::memcpy(m_block.data() + offset, text.data(), std::min<std::size_t>(text.size(), 31));
    }
    std::array<uint8_t, TW_FORMAT_PARAMS_SIZE> m_block{};
};

// Finds the keys again; the handle of the one with that label, or of the blank one SoftHSM2
// offers for the next token (the one without a user PIN) when the label is empty.
int32_t FindKey(const QByteArray& label) {
    std::array<int32_t, TW_MAX_KEYS> keyList{};
    // Goes in as the capacity of the array and is used afterwards as the number of keys found.
    int32_t count = TW_MAX_KEYS;
    Check(token_find(keyList.data(), &count), QStringLiteral("Finding the keys"));
    for (int32_t key = 0; key < count; ++key) {
        Check(token_connect(key), QStringLiteral("Connecting a key"));
        int32_t state[6] = {};
        // Only the return status matters here; the six values are received because the call asks
        // for them.
        const bool blank = token_get_pin_state(key, TW_PIN_USER, &state[0], &state[1], &state[2], &state[3],
                                               &state[4], &state[5]) == TW_USER_PIN_NOT_INITIALIZED;
        char serial[33] = {};
        char keyLabel[129] = {};
        char manufacturer[65] = {};
        char model[65] = {};
        int32_t numbers[6] = {};
        token_get_info(key, serial, keyLabel, manufacturer, model, &numbers[0], &numbers[1], &numbers[2],
                       &numbers[3], &numbers[4], &numbers[5]);
        // A named search passes over blank tokens even if their label matches, and an empty label
        // accepts only a blank one.
        if (label.isEmpty() ? blank : (!blank && label == keyLabel)) {
            return key;
        }
    }
    throw Failure(label.isEmpty() ? QStringLiteral("SoftHSM2 offers no blank token")
                                  : QStringLiteral("\"%1\" is not there").arg(QString::fromUtf8(label)));
}

// Formatting gives the token a user PIN, so it no longer counts as blank and the next call picks
// another one. The label written here is the one FindKey looks for later.
void MakeKey(const QByteArray& label) {
    const int32_t key = FindKey({});
    const FormatParams params(label, kDemoSoPin, kDemoUserPin);
    Check(token_format(key, params.data()),
          QStringLiteral("Initialising \"%1\"").arg(QString::fromUtf8(label)));
}

// Imports a PKCS#12 file of the identity into a container's slot, as the tool's import
// does: parse the file, then import what was parsed.
void Import(int32_t key, const QTemporaryDir& scratch, const democerts::Identity& identity,
            const char* container, int32_t kind) {
    // The same file name serves each import, as WriteFile replaces the previous contents.
    const std::string path = QFile::encodeName(scratch.filePath(QStringLiteral("import.p12"))).toStdString();
    if (!democerts::WriteFile(path, democerts::MakePkcs12(identity, kDemoPkcs12Password))) {
        throw Failure(QStringLiteral("Cannot write a PKCS#12 file in ") + scratch.path());
    }
    int32_t parsed = 0;
    Check(pkcs12_file_parse(path.c_str(), kDemoPkcs12Password, &parsed),
          QStringLiteral("Reading a PKCS#12 file"));
    // No file or parse result is passed in: the call relies on the parse just before it, so the
    // two must stay together and in this order.
    Check(pkcs12_import_certificate(key, container, kind, 0),
          QStringLiteral("Importing into \"%1\"").arg(QString::fromUtf8(container)));
}

democerts::Identity DemoIdentity(const democerts::Identity& ca, const char* commonName,
                                 democerts::Usage usage) {
    democerts::CertOptions options;
    options.commonName = commonName;
    options.nameAttributes = {{"C", "CN"}, {"O", "Corvane Demo"}};
    options.usage = usage;
    return democerts::MakeEndEntity(ca, options);
}

// Demo Key 1 gets one container with both kinds of certificate and their keys, one with a
// signature certificate alone, and an empty one.
void FillDemoKey1(const democerts::Identity& ca) {
    const int32_t key = FindKey("Demo Key 1");
    int32_t tries = 0;
    Check(token_login(key, kDemoUserPin, &tries), QStringLiteral("Logging in to Demo Key 1"));
    // The folder and the private key file in it are deleted when this goes out of scope, also when
    // an import throws.
    const QTemporaryDir scratch;
    if (!scratch.isValid()) {
        throw Failure(QStringLiteral("Cannot make a temporary folder"));
    }
    for (const char* container : {kBothKindsContainer, kSignatureContainer, kEmptyContainer}) {
        Check(container_create_new(key, container),
              QStringLiteral("Creating the container \"%1\"").arg(QString::fromUtf8(container)));
    }
    // The certificate's usage and the slot kind are given separately and must agree: KeyExchange
    // with TW_KIND_EXCHANGE, Signature with TW_KIND_SIGNATURE. The third container is left without
    // an import.
    Import(key, scratch, DemoIdentity(ca, "Alice Demo (key exchange)", democerts::Usage::KeyExchange),
           kBothKindsContainer, TW_KIND_EXCHANGE);
    Import(key, scratch, DemoIdentity(ca, "Alice Demo (signature)", democerts::Usage::Signature),
           kBothKindsContainer, TW_KIND_SIGNATURE);
    Import(key, scratch, DemoIdentity(ca, "Bob Demo", democerts::Usage::Signature), kSignatureContainer,
           TW_KIND_SIGNATURE);
    token_logout(key);
}

bool WriteConf(const QString& path, const QString& tokenFolder) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const QByteArray text = "# SoftHSM2 configuration of the usbkey-admin demo keys\n"
                            "directories.tokendir = " +
                            QFile::encodeName(tokenFolder) +
                            "\n"
                            "objectstore.backend = file\n"
                            "log.level = ERROR\n"
                            "slots.removable = false\n";
    // Buffered data may fail to reach the disk only at the flush, so a full write count alone
    // would not prove success.
    return file.write(text) == text.size() && file.flush();
}

} // namespace

int MakeDemoKeys(const DemoKeyOptions& options, QTextStream& out, QTextStream& err) {
    // Made absolute because the token folder's path goes into the configuration, which other
    // programs read from their own working directories.
    const QDir folder(QFileInfo(options.folder).absoluteFilePath());
    const QString conf = folder.filePath(QLatin1String(kConfName));
    // Only the file's presence is tested, not the tokens behind it; deleting the configuration
    // makes the next run start over.
    if (QFileInfo::exists(conf)) {
        out << "The demo keys are already made in " << folder.path() << Qt::endl;
        return 0;
    }
    try {
        // Whatever an unfinished run left is made again from nothing.
        QDir tokens(folder.filePath(QStringLiteral("tokens")));
        // Tokens left from a broken run would carry the same labels, and FindKey returns the first
        // match, so they have to go before new ones are made.
        if (tokens.exists() && !tokens.removeRecursively()) {
            throw Failure(QStringLiteral("Cannot clear ") + tokens.path());
        }
        if (!folder.mkpath(QStringLiteral("tokens"))) {
            throw Failure(QStringLiteral("Cannot create ") + tokens.path());
        }
        const QString unfinished = folder.filePath(QLatin1String(kUnfinishedConfName));
        if (!WriteConf(unfinished, tokens.path())) {
            throw Failure(QStringLiteral("Cannot write ") + unfinished);
        }
        // SoftHSM2 reads its configuration when the module starts: this must come first.
        qputenv("SOFTHSM2_CONF", QFile::encodeName(unfinished));
        Check(init_pkcs11(options.module.constData()),
              QStringLiteral("Loading the PKCS#11 module %1").arg(QString::fromLocal8Bit(options.module)));

        MakeKey("Demo Key 1");
        MakeKey("Demo Key 2");
        // The CA lives in memory for this run only. Neither its key nor its certificate is saved,
        // so a later run signs with a different CA.
        const democerts::Identity ca = democerts::MakeCa("Corvane Demo CA");
        FillDemoKey1(ca);
        const QString samples = folder.filePath(QStringLiteral("samples"));
        if (!folder.mkpath(QStringLiteral("samples"))) {
            throw Failure(QStringLiteral("Cannot create ") + samples);
        }
        democerts::WriteSampleFiles(QFile::encodeName(samples).toStdString(), ca, kDemoPkcs12Password);

        // QFile::rename refuses to replace an existing file, so the target is cleared first. The
        // renamed file stays valid because it names the token folder, not itself.
        QFile::remove(conf);
        if (!QFile::rename(unfinished, conf)) {
            throw Failure(QStringLiteral("Cannot rename ") + unfinished);
        }
    } catch (const Failure& failure) {
        // The configuration still has its unfinished name here, so the next run starts again from
        // nothing.
        err << "usbkey-demo-keys: " << failure.text() << Qt::endl;
        return 1;
    } catch (const std::runtime_error& error) {
        err << "usbkey-demo-keys: " << error.what() << Qt::endl;
        return 1;
    }
    out << "Demo keys made in " << folder.path() << Qt::endl;
    return 0;
}

} // namespace usbkey
