// A token reached the way a key plugged into another machine is: `p11-kit server` exports
// one token of a module on a Unix socket in a scratch folder (as `ssh -R` would forward it),
// and p11-kit's client module on this side talks to it through that socket. The server is
// started by the object and stopped with it; P11_KIT_SERVER_ADDRESS names the socket while
// the object lives. No PIN passes the server's command line or environment: logins travel
// through the socket, as the client sends them.
#pragma once

#include "Daemons.h"
#include "RealModules.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace usbkey::test {

class ForwardedToken {
public:
    // Exports the token labelled `tokenLabel` of the module `provider`, which the server
    // loads with this process's environment (SOFTHSM2_CONF, for one).
    ForwardedToken(const QByteArray& provider, const QByteArray& tokenLabel);
    ~ForwardedToken();
    ForwardedToken(const ForwardedToken&) = delete;
    ForwardedToken& operator=(const ForwardedToken&) = delete;

    // Empty when the server is up; else why not (p11-kit or its client module missing, the
    // server did not start).
    QString whyNot() const { return m_whyNot; }
    QString socketPath() const { return m_dir.filePath(QStringLiteral("pkcs11.sock")); }
    QString logPath() const { return m_dir.filePath(QStringLiteral("server.log")); }

    // p11-kit's client module, to load in place of the provider.
    static QByteArray clientModulePath();

private:
    QTemporaryDir m_dir;
    Daemons m_daemons;
    ScopedEnvironment m_environment;
    QString m_whyNot;
};

} // namespace usbkey::test
