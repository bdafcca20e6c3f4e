// A private SoftHSM2 installation for one test: its own configuration and token folder,
// with SOFTHSM2_CONF pointing at them while the object lives. SoftHSM2 reads that
// variable at every C_Initialize, and init_pkcs11 and token_find both initialise the
// module, so each test gets fresh keys without a new process.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <array>
#include <cstdint>

namespace usbkey::test {

// PINs of the keys the fixture makes. Test keys only.
inline constexpr char kSoPin[] = "87654321";
inline constexpr char kUserPin[] = "12345678";

// The 166-byte initialisation block of token_format.
struct FormatFields {
    QByteArray label;
    QByteArray manufacturer = "Test Maker";
    QByteArray issuer = "Test Issuer";
    QByteArray soPin = kSoPin;
    QByteArray userPin = kUserPin;
    uint8_t userRetries = 10;
    uint8_t soRetries = 10;
    uint8_t minUserPinLen = 4;
    uint8_t maxUserPinLen = 16;
    uint8_t minSoPinLen = 4;
    uint8_t maxSoPinLen = 16;
};
std::array<uint8_t, 166> FormatBlock(const FormatFields& fields);

class SoftHsm {
public:
    SoftHsm();
    ~SoftHsm();
    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;

    bool isValid() const { return m_valid; }
    QString folder() const { return m_dir.path(); }
    QString configPath() const;
    QString tokenFolder() const;

    // The SoftHSM2 module file, for init_pkcs11 and for reading keys back with PKCS#11.
    static QByteArray modulePath();

    // Loads SoftHSM2 into the token library (init_pkcs11). Returns its status.
    int32_t load() const;

    // Makes initialised keys with the library's own entry points: for each label, finds
    // the blank key SoftHSM2 offers and formats it. Returns the first failing status.
    int32_t addKeys(const QList<QByteArray>& labels) const;
    int32_t addKey(const FormatFields& fields) const;

    // Discovers and connects every key; the handles of the keys whose label is given, in
    // that order (-1 for a label not found), and of the blank key.
    struct Discovery {
        int32_t status = -1;
        int32_t count = 0;
        std::array<int32_t, 32> slotIds{};
        int32_t blank = -1;
        int32_t handleOf(const QByteArray& label) const;
        QList<QByteArray> labels;
    };
    static Discovery discover();

private:
    QTemporaryDir m_dir;
    QByteArray m_previousConf;
    bool m_hadConf = false;
    bool m_valid = false;
};

} // namespace usbkey::test
