// Makes the demo keys: SoftHSM2 tokens in a demo folder, made once with the token
// library's own entry points, so the tool can be tried without a hardware key and
// without touching the user's own SoftHSM2 tokens.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTextStream>

namespace usbkey {

// The demo keys' PINs. They are demo values, documented in the tool's help.
inline constexpr char kDemoUserPin[] = "12345678";
inline constexpr char kDemoSoPin[] = "87654321";
// The password of the PKCS#12 files in <demo folder>/samples/.
inline constexpr char kDemoPkcs12Password[] = "demo1234";

// The containers of Demo Key 1.
inline constexpr char kBothKindsContainer[] = "Alice Demo";
inline constexpr char kSignatureContainer[] = "Bob Demo";
inline constexpr char kEmptyContainer[] = "Empty Container";

struct DemoKeyOptions {
    QString folder;                       // the demo folder; created when missing
    QByteArray module = "libsofthsm2.so"; // the PKCS#11 module, a SoftHSM2 build
};

// Makes <folder>/softhsm2.conf and <folder>/tokens/ with the demo keys, and sample files to
// import in <folder>/samples/, unless an earlier run finished making them. Progress goes to `out`, failures
// to `err`. Returns the process exit code: 0 when the keys are there.
int MakeDemoKeys(const DemoKeyOptions& options, QTextStream& out, QTextStream& err);

} // namespace usbkey
