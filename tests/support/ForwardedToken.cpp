/*
 * Starts a p11-kit server for one token and points this process at its socket. The constructor
 * stops at the first step that fails, leaving the reason in m_whyNot and the server address unset,
 * so whyNot() must be checked before the token is used.
 */
#include "ForwardedToken.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#ifndef USBKEY_P11_CLIENT_MODULE
#define USBKEY_P11_CLIENT_MODULE "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so"
#endif

namespace usbkey::test {

QByteArray ForwardedToken::clientModulePath() {
    return QByteArrayLiteral(USBKEY_P11_CLIENT_MODULE);
}

ForwardedToken::ForwardedToken(const QByteArray& provider, const QByteArray& tokenLabel) {
    const QString server = QStandardPaths::findExecutable(QStringLiteral("p11-kit"));
    if (server.isEmpty() || !QFileInfo::exists(QString::fromLocal8Bit(clientModulePath()))) {
        m_whyNot = QStringLiteral("p11-kit and its client module (p11-kit, p11-kit-modules) are needed");
        return;
    }
    if (!m_dir.isValid()) {
        m_whyNot = QStringLiteral("no scratch folder");
        return;
    }
    // -f keeps the server in the foreground, where Daemons can stop it.
    const QString uri = QStringLiteral("pkcs11:token=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(tokenLabel)));
    // A label "My Token" gives the URI pkcs11:token=My%20Token. A server that started but made no
    // socket stays in m_daemons until the destructor stops it.
    if (!m_daemons.start(server,
                         {QStringLiteral("server"), QStringLiteral("-f"), QStringLiteral("--provider"),
                          QString::fromLocal8Bit(provider), QStringLiteral("-n"), socketPath(), uri},
                         logPath()) ||
        !m_daemons.waitFor([this] { return QFileInfo::exists(socketPath()); })) {
        m_whyNot = QStringLiteral("p11-kit server did not start; see ") + logPath();
        // The message names the log, so the folder holding it must outlive the object.
        m_dir.setAutoRemove(false);
        return;
    }
    m_environment.set("P11_KIT_SERVER_ADDRESS", "unix:path=" + QFile::encodeName(socketPath()));
}

ForwardedToken::~ForwardedToken() {
    // Without this call m_environment would be destroyed before the server stops.
    m_daemons.stopAll();
}

} // namespace usbkey::test
