/*
 * Sets up a scratch SoftHSM2 configuration and makes keys in it through the token library's own
 * entry points. The constructor points SOFTHSM2_CONF at the scratch folder, so the object must
 * exist before load() brings the module in, and load() must come before keys are added or
 * discovered. Adding a key runs a discovery to find the blank one, then formats it with a packed
 * block.
 */
#include "SoftHsm.h"

// The library's C interface; the fixture drives the real library (or whatever provides
// the same symbols in the executable that links it).
#include "../../token/tarnwick.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>

namespace usbkey::test {

// The block is five 32-byte texts followed by six one-byte counts: 5 * 32 + 6 = 166. Longer texts
// are cut at 32 bytes; shorter ones stay zero-padded, and one of exactly 32 has no terminator.
std::array<uint8_t, 166> FormatBlock(const FormatFields& fields) {
    std::array<uint8_t, 166> block{};
    const auto put = [&block](std::size_t offset, const QByteArray& text) {
        std::memcpy(block.data() + offset, text.constData(), std::min<std::size_t>(text.size(), 32));
    };
    put(0, fields.label);
    put(32, fields.manufacturer);
    put(64, fields.issuer);
    put(96, fields.soPin);
    put(128, fields.userPin);
    const uint8_t counts[] = {fields.userRetries,   fields.soRetries,   fields.minUserPinLen,
                              fields.maxUserPinLen, fields.minSoPinLen, fields.maxSoPinLen};
    std::memcpy(block.data() + 160, counts, sizeof counts);
    return block;
}

SoftHsm::SoftHsm() {
    // Saved before any early return, because the destructor restores the variable even when setup
    // failed.
    m_hadConf = qEnvironmentVariableIsSet("SOFTHSM2_CONF");
    m_previousConf = qgetenv("SOFTHSM2_CONF");
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkpath(QStringLiteral("tokens"))) {
        return;
    }
    QFile conf(configPath());
    if (!conf.open(QIODevice::WriteOnly)) {
        return;
    }
    const QByteArray text = "directories.tokendir = " + QFile::encodeName(tokenFolder()) +
                            "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    m_valid = conf.write(text) == text.size();
    // Closing flushes the buffered text, so the file is complete before the variable names it.
    conf.close();
    qputenv("SOFTHSM2_CONF", QFile::encodeName(configPath()));
}

SoftHsm::~SoftHsm() {
    if (m_hadConf) {
        qputenv("SOFTHSM2_CONF", m_previousConf);
    } else {
        qunsetenv("SOFTHSM2_CONF");
    }
}

QString SoftHsm::configPath() const {
    return m_dir.filePath(QStringLiteral("softhsm2.conf"));
}

QString SoftHsm::tokenFolder() const {
    return m_dir.filePath(QStringLiteral("tokens"));
}

QByteArray SoftHsm::modulePath() {
    for (const char* path :
         {"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so", "/usr/lib/softhsm/libsofthsm2.so"}) {
        if (QFileInfo::exists(QString::fromLatin1(path))) {
            return path;
        }
    }
    return "libsofthsm2.so";
}

int32_t SoftHsm::load() const {
    return init_pkcs11(modulePath().constData());
}

int32_t SoftHsm::addKey(const FormatFields& fields) const {
    const Discovery found = discover();
    if (found.status != 0) {
        return found.status;
    }
    // Discovery worked but offered no blank key; this -1 comes from the fixture, not the library.
    if (found.blank < 0) {
        return -1;
    }
    const std::array<uint8_t, 166> block = FormatBlock(fields);
    return token_format(found.blank, block.data());
}

int32_t SoftHsm::addKeys(const QList<QByteArray>& labels) const {
    // Each round discovers afresh, since formatting uses up the blank key the last one found. A
    // failure leaves the earlier keys in place.
    for (const QByteArray& label : labels) {
        FormatFields fields;
        fields.label = label;
        if (const int32_t status = addKey(fields); status != 0) {
            return status;
        }
    }
    return 0;
}

SoftHsm::Discovery SoftHsm::discover() {
    Discovery found;
    // Goes in as the capacity of slotIds, 32, and is then read as the number of keys found.
    found.count = static_cast<int32_t>(found.slotIds.size());
    found.status = token_find(found.slotIds.data(), &found.count);
    if (found.status != 0) {
        return found;
    }
    for (int32_t key = 0; key < found.count; ++key) {
        if (const int32_t status = token_connect(key); status != 0) {
            // The loop carries on after a failed connect, so labels still gets one entry per
            // handle; the last failure is the one reported.
            found.status = status;
        }
        char serial[33] = {};
        char label[129] = {};
        char manufacturer[65] = {};
        char model[65] = {};
        int32_t numbers[6] = {};
        token_get_info(key, serial, label, manufacturer, model, &numbers[0], &numbers[1], &numbers[2],
                       &numbers[3], &numbers[4], &numbers[5]);
        found.labels.append(QByteArray(label));
        int32_t state[6] = {};
        // A blank key has no user PIN yet.
        if (token_get_pin_state(key, TW_PIN_USER, &state[0], &state[1], &state[2], &state[3], &state[4],
                                &state[5]) == TW_USER_PIN_NOT_INITIALIZED) {
            found.blank = key;
        }
    }
    return found;
}

int32_t SoftHsm::Discovery::handleOf(const QByteArray& label) const {
    // Labels are stored in handle order, so the index is the handle. The first of several equal
    // labels wins, and a match on the blank key counts as not found.
    const qsizetype index = labels.indexOf(label);
    return index == blank ? -1 : static_cast<int32_t>(index);
}

} // namespace usbkey::test
