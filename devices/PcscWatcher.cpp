#include "PcscWatcher.h"

#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <winscard.h>

namespace usbkey {

Q_LOGGING_CATEGORY(lcPcsc, "usbkey.pcsc", QtInfoMsg)

namespace {

// The reader name under which PC/SC reports readers being added or removed.
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";

std::vector<std::string> ListReaders(SCARDCONTEXT context, LONG& rv) {
    std::vector<std::string> readers;
    DWORD length = 0;
    rv = SCardListReaders(context, nullptr, nullptr, &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        rv = SCARD_S_SUCCESS;
        return readers;
    }
    if (rv != SCARD_S_SUCCESS) {
        return readers;
    }
    std::vector<char> buffer(length + 1, '\0');
    rv = SCardListReaders(context, nullptr, buffer.data(), &length);
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        rv = SCARD_S_SUCCESS;
        return readers;
    }
    // The list is a sequence of zero-terminated names ending in an empty one.
    for (const char* name = buffer.data(); rv == SCARD_S_SUCCESS && *name != '\0';
         name += std::strlen(name) + 1) {
        readers.emplace_back(name);
    }
    return readers;
}

bool CardPresent(DWORD state) {
    return (state & SCARD_STATE_PRESENT) != 0;
}

} // namespace

PcscWatcher::PcscWatcher(QObject* parent) : QObject(parent) {
    m_thread = std::thread([this] { Run(); });
}

PcscWatcher::~PcscWatcher() {
    std::unique_lock lock(m_mutex);
    m_stop = true;
    // A cancel reaches only a wait already under way: repeat it until the thread has seen
    // the stop, which it checks before every wait.
    while (!m_finished) {
        if (m_hasContext) {
            SCardCancel(static_cast<SCARDCONTEXT>(m_context));
        }
        m_finishedChanged.wait_for(lock, std::chrono::milliseconds(50));
    }
    lock.unlock();
    m_thread.join();
}

void PcscWatcher::Run() {
    const auto finish = [this] {
        m_watching = false;
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_finishedChanged.notify_all();
    };
    SCARDCONTEXT context = 0;
    if (const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
        rv != SCARD_S_SUCCESS) {
        qCDebug(lcPcsc, "no PC/SC watch: %s", pcsc_stringify_error(rv));
        finish();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_context = static_cast<intptr_t>(context);
        m_hasContext = true;
    }
    const auto stopping = [this] {
        std::lock_guard lock(m_mutex);
        return m_stop;
    };

    // What the last answer said, reader by reader; the first round only learns it.
    std::vector<std::string> readers;
    std::vector<SCARD_READERSTATE> states;
    bool known = false;
    LONG rv = SCARD_S_SUCCESS;
    bool relist = true;
    while (!stopping()) {
        if (relist) {
            std::vector<std::string> now = ListReaders(context, rv);
            if (rv != SCARD_S_SUCCESS) {
                break;
            }
            std::vector<SCARD_READERSTATE> next(now.size() + 1);
            for (std::size_t i = 0; i < now.size(); ++i) {
                next[i].szReader = now[i].c_str();
                next[i].dwCurrentState = SCARD_STATE_UNAWARE;
                // A reader seen before keeps what was known of its card.
                for (std::size_t j = 0; j < readers.size(); ++j) {
                    if (readers[j] == now[i]) {
                        next[i].dwCurrentState = states[j].dwCurrentState;
                    }
                }
            }
            next.back().szReader = kPnpReader;
            next.back().dwCurrentState = states.empty() ? SCARD_STATE_UNAWARE : states.back().dwCurrentState;
            if (known) {
                for (const std::string& name : now) {
                    if (std::find(readers.begin(), readers.end(), name) == readers.end()) {
                        emit ReaderChanged(true);
                    }
                }
                for (const std::string& name : readers) {
                    if (std::find(now.begin(), now.end(), name) == now.end()) {
                        emit ReaderChanged(false);
                    }
                }
            }
            readers = std::move(now);
            states = std::move(next);
            // Point at the names as kept.
            for (std::size_t i = 0; i < readers.size(); ++i) {
                states[i].szReader = readers[i].c_str();
            }
            relist = false;
        }
        // The first round answers at once with the present state of every reader.
        rv = SCardGetStatusChange(context, known ? INFINITE : 0, states.data(),
                                  static_cast<DWORD>(states.size()));
        if (rv == SCARD_E_TIMEOUT) {
            rv = SCARD_S_SUCCESS;
        }
        if (rv == SCARD_E_UNKNOWN_READER) {
            // A reader went between the listing and the wait.
            relist = true;
            continue;
        }
        if (rv != SCARD_S_SUCCESS) {
            break;
        }
        m_watching = true;
        for (std::size_t i = 0; i + 1 < states.size(); ++i) {
            SCARD_READERSTATE& state = states[i];
            // A reader met for the first time only tells what it holds, and a reader being
            // pulled out is reported by the reader list.
            const bool learning = !known || state.dwCurrentState == SCARD_STATE_UNAWARE ||
                                  (state.dwEventState & SCARD_STATE_UNKNOWN) != 0;
            if ((state.dwEventState & SCARD_STATE_CHANGED) != 0 && !learning &&
                CardPresent(state.dwEventState) != CardPresent(state.dwCurrentState)) {
                emit ReaderChanged(CardPresent(state.dwEventState));
            }
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        }
        SCARD_READERSTATE& pnp = states.back();
        if ((pnp.dwEventState & SCARD_STATE_CHANGED) != 0) {
            relist = true;
        }
        pnp.dwCurrentState = pnp.dwEventState & ~SCARD_STATE_CHANGED;
        known = true;
    }
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_CANCELLED) {
        qCDebug(lcPcsc, "PC/SC watch ended: %s", pcsc_stringify_error(rv));
    }
    {
        std::lock_guard lock(m_mutex);
        m_hasContext = false;
    }
    SCardReleaseContext(context);
    finish();
}

} // namespace usbkey
