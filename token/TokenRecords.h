#pragma once

// The records the token library fills or reads, and the small helpers for their fixed
// byte fields. Byte fields keep the width the library may fill; texts the program owns
// are QString.

#include "Status.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace usbkey {

// Certificate kinds (container key slots) and PIN types.
constexpr int32_t kCertKindExchange = 1;
constexpr int32_t kCertKindSignature = 2;
// ORed into a kind: the kind's pending pair, the next generation a renewal made, which
// waits for its certificate while the kind still shows the current one.
constexpr int32_t kKindPending = 0x100;
constexpr int32_t kPinTypeSo = 0;
constexpr int32_t kPinTypeUser = 1;

// A key's label travels as UTF-8 in a 32-byte field that keeps a terminating zero.
constexpr int kMaxKeyLabelBytes = 31;

// Key algorithms a certificate's public key reports (PKCS#11 key types).
constexpr int32_t kKeyAlgorithmRsa = 0; // CKK_RSA
constexpr int32_t kKeyAlgorithmEc = 3;  // CKK_EC

// Key-pair types the key can generate (ORed in what GetKeyGenTypes reports).
constexpr int32_t kKeyGenRsa2048 = 0x01;
constexpr int32_t kKeyGenRsa3072 = 0x02;
constexpr int32_t kKeyGenEcP256 = 0x04;
constexpr int32_t kKeyGenEcP384 = 0x08;
// The subject of a certificate request, as typed; empty fields are left out.
struct TCertSubject {
    QString CommonName;
    QString Organisation;
    QString Unit;
    QString Email;
};

// Capacity the library is first told for a certificate (most fit; a larger one is read
// again at the size the library asks for), and the most keys a discovery reports.
constexpr int32_t kCertCapacity = 4096;
constexpr int32_t kMaxKeys = 32;
constexpr int32_t kSectorSize = 2048;

// One key's information and container names.
struct TZ8Info {
    static constexpr int kMaxContainerNames = 65;

    std::array<char, 33> SerialNumber{}; // code page
    std::array<char, 129> Label{};       // UTF-8
    std::array<char, 65> Manufacturer{}; // code page
    std::array<char, 65> Model{};        // code page
    int32_t MaxPinLen = 0;
    int32_t MinPinLen = 0;
    int32_t TotalSpace = 0;
    int32_t FreeSpace = 0;
    int32_t HardwareVersion = 0; // major * 256 + minor
    int32_t FirmwareVersion = 0; // major * 256 + minor
    int32_t ContainerCount = 0;  // entries of ContainerNames in use
    std::array<QString, kMaxContainerNames> ContainerNames{};
};

// One certificate of one container with its decoded fields.
struct TZ8CertInfo {
    // The certificate's DER bytes; CertLen of them are in use.
    std::vector<uint8_t> CertData = std::vector<uint8_t>(kCertCapacity);
    int32_t CertLen = 0;
    QString SubjectName;
    QString IssuerName;
    int32_t Version = 0;
    QString SerialNumber;
    QString ValidFrom; // "yyyy-mm-dd"
    QString ValidTo;
    std::array<int32_t, 9> ValidFromParts{}; // [0] year, [1] month, [2] day
    std::array<int32_t, 9> ValidToParts{};
    // The end of the validity to the second, in UTC; invalid when the library gave none.
    QDateTime NotAfter;
    // The PKCS#11 key type: 0 RSA, 3 EC. KeyBits is the modulus size of an RSA key and the
    // curve's size of an EC key (256 for P-256, 384 for P-384), so a display shows an EC key
    // as "P-" followed by KeyBits where it shows an RSA key's size.
    int32_t KeyAlgorithm = 0;
    int32_t KeyBits = 0;
};

// State of one PIN, six integers in the order the library writes them.
struct TPinState {
    int32_t RemainingTries = 0;
    int32_t MaxTries = 0;
    int32_t MinLength = 0;
    int32_t MaxLength = 0;
    int32_t Locked = 0;     // 1 when the PIN is blocked
    int32_t MustChange = 0; // 1 when the PIN must be changed before use
};
static_assert(sizeof(TPinState) == 6 * sizeof(int32_t));

// The initialisation block handed to FormatKey byte for byte. It carries two PINs, so it
// wipes itself when released and cannot be copied.
struct TFormatParams {
    static constexpr std::size_t kTextFieldSize = 32;
    using TextField = std::array<char, kTextFieldSize>;

    TextField KeyLabel{};         // UTF-8, at most 31 bytes
    TextField ManufacturerText{}; // code page
    TextField IssuerText{};       // code page
    TextField SoPin{};            // code page
    TextField UserPin{};          // code page
    uint8_t UserPinRetries = 0;
    uint8_t SoPinRetries = 0;
    uint8_t MinUserPinLen = 0;
    uint8_t MaxUserPinLen = 0;
    uint8_t MinSoPinLen = 0;
    uint8_t MaxSoPinLen = 0;

    TFormatParams() = default;
    TFormatParams(const TFormatParams&) = delete;
    TFormatParams& operator=(const TFormatParams&) = delete;
    ~TFormatParams();

    // Zeroes every byte.
    void Clear();
};
static_assert(std::is_standard_layout_v<TFormatParams>);
static_assert(sizeof(TFormatParams) == 166, "the library reads exactly 166 bytes");
static_assert(offsetof(TFormatParams, KeyLabel) == 0);
static_assert(offsetof(TFormatParams, ManufacturerText) == 32);
static_assert(offsetof(TFormatParams, IssuerText) == 64);
static_assert(offsetof(TFormatParams, SoPin) == 96);
static_assert(offsetof(TFormatParams, UserPin) == 128);
static_assert(offsetof(TFormatParams, UserPinRetries) == 160);
static_assert(offsetof(TFormatParams, SoPinRetries) == 161);
static_assert(offsetof(TFormatParams, MinUserPinLen) == 162);
static_assert(offsetof(TFormatParams, MaxUserPinLen) == 163);
static_assert(offsetof(TFormatParams, MinSoPinLen) == 164);
static_assert(offsetof(TFormatParams, MaxSoPinLen) == 165);

// A fixed byte field ends at its first zero byte or at its end, whichever comes first.
template <std::size_t N> QByteArrayView FixedFieldBytes(const std::array<char, N>& field) {
    const void* zero = std::memchr(field.data(), 0, N);
    const std::size_t length =
        zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - field.data()) : N;
    return QByteArrayView(field.data(), static_cast<qsizetype>(length));
}

// A code-page field (serial number, manufacturer, model) as text.
QString FixedFieldText(QByteArrayView fieldBytes);
template <std::size_t N> QString FixedFieldText(const std::array<char, N>& field) {
    return FixedFieldText(FixedFieldBytes(field));
}

// The key label, decoded from UTF-8.
inline QString LabelText(const TZ8Info& info) {
    return QString::fromUtf8(FixedFieldBytes(info.Label));
}

// Zeroes a fixed field and copies as many of `bytes` as fit into its start. Whether a text
// that does not fit is refused or cut is the caller's decision; nothing is ever written
// outside the field.
template <std::size_t N> void FillFixedField(std::array<char, N>& field, QByteArrayView bytes) {
    field.fill('\0');
    const std::size_t length = std::min(N, static_cast<std::size_t>(bytes.size()));
    if (length != 0) {
        std::memcpy(field.data(), bytes.data(), length);
    }
}

} // namespace usbkey
