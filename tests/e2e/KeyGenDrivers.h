// Driving the key-pair page and issuing its requests with a real `openssl ca`, for the
// end-to-end tests that make key pairs on a key.
#pragma once

#include "../gui/UiDrivers.h"
#include "E2eSupport.h"
#include "KeyGenForm.h"
#include "ResStrs.h"
#include "TokenRecords.h"
#include "ToolRun.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QString>

namespace usbkey::test {

using namespace Qt::Literals::StringLiterals;

// What a test wants on the key-pair page. OnKeyGenPage enters it; the request that results can go
// to IssueWithCa, with the configuration MakeOpensslCa wrote beforehand.
struct KeyGenChoice {
    QString newContainer; // empty: the first existing container
    // Only kCertKindExchange is looked for; another value selects the signature button.
    int32_t kind = kCertKindSignature;
    // Must be the text of an entry in the page's list, letter for letter. With a text that isn't
    // there findText gives -1, which leaves the list with nothing selected.
    QString keyType;
    QString commonName;
    QString organisation;
    QString email;
};

// Fills the key-pair page as a user would and presses Generate; `offered` receives the key
// types it lists.
inline void OnKeyGenPage(const KeyGenChoice& choice, QStringList* offered = nullptr,
                         const char* screenshot = nullptr) {
    // The lambda holds a copy of choice but only the pointers offered and screenshot, so what
    // these point to must live until the dialog has been dealt with.
    OnModalDialog<TKeyGenForm>([=](TKeyGenForm& page) {
        if (offered != nullptr) {
            for (int i = 0; i < page.cbKeyType->count(); ++i) {
                *offered << page.cbKeyType->itemText(i);
            }
        }
        (choice.newContainer.isEmpty() ? page.rbExisting : page.rbNew)->setChecked(true);
        // Set for an existing container too, where the text is empty and clears the field.
        page.edtContainer->setText(choice.newContainer);
        (choice.kind == kCertKindExchange ? page.rbExchange : page.rbSignature)->setChecked(true);
        page.cbKeyType->setCurrentIndex(page.cbKeyType->findText(choice.keyType));
        page.edtCommonName->setText(choice.commonName);
        page.edtOrganisation->setText(choice.organisation);
        page.edtEmail->setText(choice.email);
        // Taken between filling and pressing, so the picture shows the completed page.
        if (screenshot != nullptr) {
            test::Snapshot(page, screenshot);
        }
        page.btnOK->click();
    });
}

// Ends the test program when the file can't be written in full, so callers needn't check. The path
// comes back so that a call can be passed on as a value, as at the end of MakeOpensslCa.
inline QString WriteText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

// Makes a CA in `folder`: key, self-signed certificate, and an `openssl ca` configuration
// that copies the request's key usage and adds TLS client authentication. Returns the
// configuration's path; the CA certificate is "<folder>/ca.pem".
inline QString MakeOpensslCa(const QString& folder) {
    // Makes the folder itself as well, which the files below need.
    QDir().mkpath(folder + u"/newcerts"_s);
    // openssl ca doesn't create its database or serial file: both must exist, the database empty.
    // The serial is read as hexadecimal, so the first certificate gets 0x1000.
    WriteText(folder + u"/index.txt"_s, {});
    WriteText(folder + u"/serial"_s, "1000\n");
    // With -nodes the key is stored without a passphrase; otherwise openssl would stop here and
    // ask for one.
    const ToolRun made =
        RunTool(u"openssl"_s, {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-subj"_s,
                               u"/CN=Keygen Test CA"_s, u"-days"_s, u"3"_s, u"-keyout"_s,
                               folder + u"/ca.key"_s, u"-out"_s, folder + u"/ca.pem"_s});
    if (made.exitCode != 0) {
        qFatal("openssl req: %s", made.output.constData());
    }
    // With copy, extensions of the request are added only where client_ext doesn't set them, so a
    // request can't replace clientAuth. Subject fields that the policy doesn't list are dropped,
    // and a missing common name is refused. As unique_subject is off, one subject can be issued
    // several certificates.
    const QByteArray config = "[ ca ]\n"
                              "default_ca = test_ca\n"
                              "[ test_ca ]\n"
                              "dir = " +
                              folder.toUtf8() +
                              "\n"
                              "database = $dir/index.txt\n"
                              "new_certs_dir = $dir/newcerts\n"
                              "serial = $dir/serial\n"
                              "certificate = $dir/ca.pem\n"
                              "private_key = $dir/ca.key\n"
                              "default_md = sha256\n"
                              "default_days = 30\n"
                              "policy = policy_any\n"
                              "copy_extensions = copy\n"
                              "unique_subject = no\n"
                              "x509_extensions = client_ext\n"
                              "[ policy_any ]\n"
                              "organizationName = optional\n"
                              "organizationalUnitName = optional\n"
                              "commonName = supplied\n"
                              "emailAddress = optional\n"
                              "[ client_ext ]\n"
                              "basicConstraints = CA:FALSE\n"
                              "extendedKeyUsage = clientAuth\n"
                              "subjectKeyIdentifier = hash\n"
                              "authorityKeyIdentifier = keyid\n";
    return WriteText(folder + u"/ca.cnf"_s, config);
}

// With -batch openssl signs without asking for confirmation, and -notext leaves just the PEM block
// in the output. A refusal isn't fatal here: the caller has to look at the exit code.
inline ToolRun IssueWithCa(const QString& config, const QString& request, const QString& certificate) {
    return RunTool(u"openssl"_s, {u"ca"_s, u"-batch"_s, u"-config"_s, config, u"-in"_s, request, u"-out"_s,
                                  certificate, u"-notext"_s});
}

} // namespace usbkey::test
