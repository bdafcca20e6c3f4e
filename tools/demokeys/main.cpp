/*
 * Command-line front end that turns one folder argument and an optional module name into
 * DemoKeyOptions and passes them to MakeDemoKeys. The process exits with 0 when the keys are
 * there, 1 when making them failed, and 2 when the number of arguments is wrong.
 */
#include "DemoKeys.h"

#include <QCommandLineParser>
#include <QCoreApplication>

using namespace usbkey;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("usbkey-demo-keys"));

    QCommandLineParser parser;
    // The PINs, the password and the container names are spelled out again in this text, so a
    // change to the constants in DemoKeys.h has to be repeated here.
    parser.setApplicationDescription(QStringLiteral(
        "Makes the demo keys of usbkey-admin as SoftHSM2 tokens in <demo-folder>, once:\n"
        "<demo-folder>/softhsm2.conf and <demo-folder>/tokens/. A folder made by an earlier\n"
        "run is left as it is. Run usbkey-admin with SOFTHSM2_CONF=<demo-folder>/softhsm2.conf\n"
        "to use them.\n"
        "\n"
        "The keys:\n"
        "  \"Demo Key 1\"  user PIN 12345678, SO PIN 87654321, with the containers\n"
        "                \"Alice Demo\" (key-exchange and signature certificates with their keys),\n"
        "                \"Bob Demo\" (a signature certificate with its key) and \"Empty Container\"\n"
        "  \"Demo Key 2\"  user PIN 12345678, SO PIN 87654321, no containers\n"
        "  and the blank token SoftHSM2 always offers, to try initialising a key.\n"
        "Files to import, in <demo-folder>/samples/:\n"
        "  demo.p12, demo-legacy.p12 (RC2/3DES, as older Windows exports)  password demo1234\n"
        "  demo.cer (DER), demo-pem.cer (PEM)\n"
        "These PINs and passwords are for the demo only."));
    parser.addHelpOption();
    const QCommandLineOption moduleOption(
        QStringList{QStringLiteral("m"), QStringLiteral("module")},
        QStringLiteral("The SoftHSM2 PKCS#11 module (default libsofthsm2.so)."), QStringLiteral("module"),
        QStringLiteral("libsofthsm2.so"));
    parser.addOption(moduleOption);
    parser.addPositionalArgument(QStringLiteral("demo-folder"),
                                 QStringLiteral("Where the demo keys are kept."));
    // Handles --help and unknown options by itself and ends the process there, so the code below
    // sees only valid options.
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (parser.positionalArguments().size() != 1) {
        err << parser.helpText();
        return 2;
    }
    DemoKeyOptions options;
    options.folder = parser.positionalArguments().constFirst();
    // Converted to the local 8-bit encoding, which MakeDemoKeys reverses when it names the module
    // in an error message.
    options.module = parser.value(moduleOption).toLocal8Bit();
    return MakeDemoKeys(options, out, err);
}
