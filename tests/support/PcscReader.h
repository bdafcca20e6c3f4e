// pcscd with one virtual reader of vsmartcard (vpcd), for tests that put a card into it.
// pcscd always listens on /run/pcscd/pcscd.comm, so it runs in a mount namespace of its own
// where that folder is a scratch folder of the test; the test's process reaches it through
// PCSCLITE_CSOCK_NAME = socketPath(), and never a system pcscd. A card connects to the
// reader on loopback, at port().
#pragma once

#include "Daemons.h"

#include <QString>

namespace usbkey::test {

class PcscReader {
public:
    // Starts pcscd with the reader, its files in `folder`. Empty when it runs; else why
    // not (a package missing, or no mount namespace to be had).
    QString start(const QString& folder);

    QString socketPath() const { return m_folder + QStringLiteral("/run/pcscd.comm"); }
    int port() const { return m_port; }
    void stop() { m_daemon.stopAll(); }

    static QString driverPath() { return QStringLiteral("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"); }

private:
    Daemons m_daemon;
    QString m_folder;
    int m_port = -1;
};

} // namespace usbkey::test
