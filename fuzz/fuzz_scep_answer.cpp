// libFuzzer harness: arbitrary bytes as a CA's SCEP answer: a signed message read with the
// signer it carries, and a bundle of certificates.
#include "ScepMessage.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1U << 20)) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QByteArray content;
    usbkey::scep::Attributes attributes;
    usbkey::scep::CertPtr signer;
    usbkey::scep::Read(bytes, {}, content, attributes, &signer);
    usbkey::scep::CertsOf(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
