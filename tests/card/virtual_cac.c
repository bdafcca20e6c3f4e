/* A CAC smart card for tests: libcacard emulates the card from software certificates in
 * an NSS database, and this program puts it into vpcd's virtual reader, answering the
 * reader's messages on its TCP socket until the reader goes away or the program is
 * killed (which is how a test pulls the card out).
 *
 *   virtual_cac <nss-database-folder> <vpcd-port> <nickname> [<nickname> [<nickname>]]
 *
 * The card's PIN is the NSS database's password: libcacard checks a VERIFY by logging in
 * to the database's key slot, so the program never sees it but in the APDU it forwards.
 *
 * vpcd's protocol: every message, both ways, is a 2-byte big-endian length and that many
 * bytes. A message of one byte from the reader is a control: 0 power off, 1 power on,
 * 2 reset, 4 "send the ATR". Any other message is a command APDU, answered with the
 * response APDU.
 *
 * libcacard leaves the PIN's count to NSS, which keeps none: it answers a wrong PIN with
 * "conditions of use not satisfied" and a question for the tries left with "not found".
 * A real CAC card counts, answers 63Cx (x tries left) and blocks the PIN at 0 with 6983,
 * so this program keeps that count in front of the emulator, as the card's chip would.
 *
 * SIGUSR1 pulls the card out at its next command: the program ends instead of answering
 * it, so a test can take the card away in the middle of whatever reads it next. */
#define _DEFAULT_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <libcacard.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kControlOff = 0, kControlOn = 1, kControlReset = 2, kControlAtr = 4 };
/* The tries a CAC card's PIN gets. */
enum { kPinTries = 3 };
/* An extended APDU and its answer fit. */
enum { kMaxMessage = 65536 + 16 };

static volatile sig_atomic_t g_pull = 0;

static void PullAtNextCommand(int signal) {
    (void)signal;
    g_pull = 1;
}

static int ReadAll(int fd, unsigned char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return -1;
        }
        done += (size_t)got;
    }
    return 0;
}

static int Send(int fd, const unsigned char* data, size_t length) {
    unsigned char header[2] = {(unsigned char)(length >> 8), (unsigned char)length};
    if (length > 0xFFFF) {
        return -1;
    }
    if (write(fd, header, 2) != 2) {
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t put = write(fd, data + done, length - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return -1;
        }
        done += (size_t)put;
    }
    return 0;
}

/* vpcd listens; the card connects, and tries again while the reader is not up yet. */
static int Connect(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            return -1;
        }
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        usleep(50 * 1000);
    }
    return -1;
}

/* The PIN's count, and whether the PIN was verified since the card was powered on. */
struct PinState {
    int triesLeft;
    int verified;
};

static int StatusWords(unsigned char* answer, unsigned char sw1, unsigned char sw2) {
    answer[0] = sw1;
    answer[1] = sw2;
    return 2;
}

/* Answers a VERIFY (ISO 7816-4, INS 20) itself where the emulator does not count, and
 * forwards the PIN to it otherwise; -1 when the APDU is no VERIFY of the card's PIN. */
static int Verify(VReader* reader, struct PinState* pin, unsigned char* request, size_t length,
                  unsigned char* answer, int answerSize) {
    if (length < 4 || request[1] != 0x20 || request[2] != 0x00) {
        return -1;
    }
    const int query = length == 4 || (length == 5 && request[4] == 0);
    if (!query && length != 5u + request[4]) {
        return -1;
    }
    if (pin->triesLeft == 0) {
        return StatusWords(answer, 0x69, 0x83);
    }
    if (query) {
        return pin->verified ? StatusWords(answer, 0x90, 0x00)
                             : StatusWords(answer, 0x63, 0xC0 | pin->triesLeft);
    }
    int answerLength = answerSize;
    if (vreader_xfr_bytes(reader, request, (int)length, answer, &answerLength) == VREADER_OK &&
        answerLength >= 2 && answer[answerLength - 2] == 0x90 && answer[answerLength - 1] == 0x00) {
        pin->triesLeft = kPinTries;
        pin->verified = 1;
        return answerLength;
    }
    pin->verified = 0;
    --pin->triesLeft;
    return pin->triesLeft == 0 ? StatusWords(answer, 0x69, 0x83)
                               : StatusWords(answer, 0x63, 0xC0 | pin->triesLeft);
}

static VReader* FirstReader(void) {
    VReaderList* list = vreader_get_reader_list();
    if (list == NULL) {
        return NULL;
    }
    VReaderListEntry* entry = vreader_list_get_first(list);
    VReader* reader = entry != NULL ? vreader_reference(vreader_list_get_reader(entry)) : NULL;
    vreader_list_delete(list);
    return reader;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s <nss-database-folder> <vpcd-port> <nickname>...\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[2]);
    char options[2048];
    const int written =
        snprintf(options, sizeof options, "db=\"sql:%s\" use_hw=no soft=(,Virtual CAC,CAC,,%s,%s,%s)",
                 argv[1], argv[3], argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : "");
    if (written < 0 || (size_t)written >= sizeof options || port <= 0 || port > 0xFFFF) {
        fprintf(stderr, "virtual_cac: bad arguments\n");
        return 2;
    }
    VCardEmulOptions* emulOptions = vcard_emul_options(options);
    if (emulOptions == NULL || vcard_emul_init(emulOptions) != VCARD_EMUL_OK) {
        fprintf(stderr, "virtual_cac: the card emulator did not start on %s\n", argv[1]);
        return 1;
    }
    VReader* reader = FirstReader();
    if (reader == NULL || vreader_card_is_present(reader) != VREADER_OK) {
        fprintf(stderr, "virtual_cac: no card was made from the certificates\n");
        return 1;
    }
    struct sigaction pull;
    memset(&pull, 0, sizeof pull);
    pull.sa_handler = PullAtNextCommand;
    sigaction(SIGUSR1, &pull, NULL);
    const int fd = Connect(port);
    if (fd < 0) {
        fprintf(stderr, "virtual_cac: no reader on port %d\n", port);
        return 1;
    }

    static unsigned char request[kMaxMessage];
    static unsigned char answer[kMaxMessage];
    /* The ATR of the last power-on: asking for it again must not reset the card, which
     * would log it out. */
    unsigned char atr[64];
    int atrLength = 0;
    struct PinState pin = {kPinTries, 0};
    for (;;) {
        unsigned char header[2];
        if (ReadAll(fd, header, 2) != 0) {
            break; /* the reader went away */
        }
        const size_t length = ((size_t)header[0] << 8) | header[1];
        if (ReadAll(fd, request, length) != 0) {
            break;
        }
        int answerLength = (int)sizeof answer;
        if (length == 1) {
            switch (request[0]) {
            case kControlOff:
                vreader_power_off(reader);
                atrLength = 0;
                pin.verified = 0;
                continue;
            case kControlReset:
                vreader_power_off(reader);
                pin.verified = 0;
                /* fall through */
            case kControlOn:
                atrLength = (int)sizeof atr;
                if (vreader_power_on(reader, atr, &atrLength) != VREADER_OK) {
                    atrLength = 0;
                }
                continue;
            case kControlAtr:
                if (atrLength == 0) {
                    atrLength = (int)sizeof atr;
                    if (vreader_power_on(reader, atr, &atrLength) != VREADER_OK) {
                        atrLength = 0;
                    }
                }
                if (Send(fd, atr, (size_t)atrLength) != 0) {
                    goto done;
                }
                continue;
            default:
                continue;
            }
        }
        if (g_pull) {
            fprintf(stderr, "virtual_cac: pulled out at command %02X\n", request[1]);
            break;
        }
        const int verified = Verify(reader, &pin, request, length, answer, answerLength);
        if (verified >= 0) {
            answerLength = verified;
        } else if (vreader_xfr_bytes(reader, request, (int)length, answer, &answerLength) != VREADER_OK) {
            /* No card answer: the reader's "no response" is an empty message. */
            answerLength = 0;
        }
        memset(request, 0, length); /* a VERIFY carries the PIN */
        if (Send(fd, answer, (size_t)answerLength) != 0) {
            break;
        }
    }
done:
    memset(request, 0, sizeof request);
    close(fd);
    vreader_free(reader);
    vcard_emul_finalize();
    return 0;
}
