// A TLS client authentication by an NSS program of its own, for the end-to-end tests that
// register certificates. Needs Qt Network.
#pragma once

#include "SoftHsm.h"
#include "ToolRun.h"

#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace usbkey::test {

// What TlsClientAuthentication saw: whether every client run completed its request, and
// the logs of both sides.
struct TlsRun {
    bool connected = false;
    QByteArray serverLog;
    QByteArray logs; // the clients' and the server's, for a failure message
};

// NSS's tstclnt, with nothing but the NSS database `database`, authenticates to an openssl
// s_server that demands a client certificate signed by `caFile`, once per entry of
// `choices` (tstclnt arguments: "-n <nickname>", or none to leave the choice to NSS). The
// token's PIN (`pin`, a test key's) is read from a file in `folder`.
inline TlsRun TlsClientAuthentication(const QString& folder, const QString& database, const QString& caFile,
                                      const QList<QStringList>& choices, const char* pin = kUserPin) {
    TlsRun run;
    const QString serverCert = folder + QStringLiteral("/server.pem");
    const QString serverKey = folder + QStringLiteral("/server.key");
    // A plain self-signed server certificate; the client is told to accept it (-o).
    const ToolRun made =
        RunTool(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                 QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=localhost"), QStringLiteral("-days"), QStringLiteral("2"),
                 QStringLiteral("-keyout"), serverKey, QStringLiteral("-out"), serverCert});
    if (made.exitCode != 0) {
        run.logs = made.output;
        return run;
    }
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) {
        return run;
    }
    const QString port = QString::number(probe.serverPort());
    probe.close();
    QProcess tlsServer;
    tlsServer.setProcessChannelMode(QProcess::MergedChannels);
    tlsServer.start(QStringLiteral("openssl"),
                    {QStringLiteral("s_server"), QStringLiteral("-accept"),
                     QStringLiteral("127.0.0.1:") + port, QStringLiteral("-cert"), serverCert,
                     QStringLiteral("-key"), serverKey, QStringLiteral("-CAfile"), caFile,
                     QStringLiteral("-Verify"), QStringLiteral("1"), QStringLiteral("-verify_return_error"),
                     QStringLiteral("-www")});
    if (!tlsServer.waitForStarted()) {
        return run;
    }
    // The server is ready once it takes connections (its output is buffered in a pipe).
    const auto listening = [&port] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port.toUShort());
        return socket.waitForConnected(200);
    };
    for (int i = 0; i < 50 && !listening() && tlsServer.state() == QProcess::Running; ++i) {
        QTest::qWait(200);
    }
    // The NSS tool reads the request from a file too: so it closes the connection once the
    // response is in, where with the request on its standard input it waits for the server.
    const QString pinFile = folder + QStringLiteral("/pin.txt");
    const QString request = folder + QStringLiteral("/request.txt");
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    if (!write(pinFile, QByteArray(pin) + '\n') || !write(request, "GET / HTTP/1.0\r\n\r\n")) {
        return run;
    }
    const QStringList arguments = {QStringLiteral("-h"),
                                   QStringLiteral("127.0.0.1"),
                                   QStringLiteral("-p"),
                                   port,
                                   QStringLiteral("-d"),
                                   database,
                                   QStringLiteral("-W"),
                                   pinFile,
                                   QStringLiteral("-o"),
                                   QStringLiteral("-A"),
                                   request};
    QByteArray clientLog;
    run.connected = true;
    for (const QStringList& choice : choices) {
        const ToolRun client = RunTool(QStringLiteral("tstclnt"), arguments + choice);
        run.connected = run.connected && client.exitCode == 0 && client.output.contains("HTTP/1.0 200");
        clientLog += choice.join(u' ').toUtf8() + ":\n" + client.output + "\n";
    }
    tlsServer.kill();
    tlsServer.waitForFinished();
    run.serverLog = tlsServer.readAll();
    run.logs = clientLog + "--- server ---\n" + run.serverLog;
    return run;
}

} // namespace usbkey::test
