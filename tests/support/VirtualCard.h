// A smart card in a reader, for tests that drive OpenSC: a private pcscd with vsmartcard's
// virtual reader (PcscReader.h), and tests/card/virtual_cac, which puts a CAC card that
// libcacard emulates into that reader. The card holds the certificates and private keys of
// the PKCS#12 files it was given (in an NSS database of its own), and its PIN is kUserPin.
// PCSCLITE_CSOCK_NAME names the reader's pcscd while the object lives; pcsc-lite reads it
// once per process, so a process brings up one card at most.
#pragma once

#include "Daemons.h"
#include "PcscReader.h"
#include "RealModules.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace usbkey::test {

// One certificate of the card: the NSS nickname it is kept under, and a PKCS#12 file with
// an empty password holding it and its private key under that friendly name (NSS takes the
// nickname from it).
struct CardCertificate {
    QString nickname;
    QByteArray pkcs12;
};

class VirtualCard {
public:
    VirtualCard() = default;
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // Makes the card from up to three certificates (CAC's identity, signature and
    // encryption slots, in that order) and starts the reader. Empty when it is ready; else
    // why not, with `skip` set where this machine cannot run it (a package missing, no
    // mount namespace to be had) rather than a step that failed.
    QString start(const QList<CardCertificate>& certificates, bool& skip);

    // Puts the card into the reader and waits until pcscd sees it. Empty when it does; else
    // what went wrong.
    QString insert();
    // Pulls the card out: the card's program ends, and the reader finds its socket closed.
    void pull();
    // Pulls the card out when the reader next sends it a command, which then gets no
    // answer: in the middle of whatever reads the card next.
    void pullAtNextCommand() const;
    // Whether the card's program has ended since it was put in: it was pulled out.
    bool pulledOut() const;
    // Whether the card is in the reader: pcscd saw it, and it was not pulled out since.
    bool cardPresent() const { return m_cardIn && !pulledOut(); }

    // OpenSC's PKCS#11 module, which has the CAC driver.
    static QByteArray modulePath();
    QString folder() const { return m_dir.path(); }

private:
    QString makeDatabase(const QList<CardCertificate>& certificates);
    QString startReader();

    QTemporaryDir m_dir;
    PcscReader m_reader;
    Daemons m_card;
    ScopedEnvironment m_environment;
    QStringList m_nicknames;
    bool m_cardIn = false;
};

} // namespace usbkey::test
