// A module's calls to its own functions stay inside it, even where a function has the name
// of one of the library's entry points (tpm2-pkcs11 calls an internal token_get_info from
// C_GetTokenInfo). The library must be the first to load the module: a module that is
// already loaded keeps the bindings of its first load, so this test has a process of its own.
#include "Sanitizers.h"
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QtTest>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace usbkey::test;

namespace {

// Ends the process, instead of hanging it, when the module's call deadlocks in the library.
class DeadlockWatch {
public:
    DeadlockWatch()
        : m_thread([this] {
              std::unique_lock lock(m_mutex);
              if (!m_done.wait_for(lock, std::chrono::seconds(30), [this] { return m_finished; })) {
                  std::fputs("FAIL: the module's own call never returned (deadlock in the library)\n",
                             stderr);
                  std::_Exit(1);
              }
          }) {}
    ~DeadlockWatch() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace

class TarnwickIsolation : public QObject {
    Q_OBJECT

private slots:
    void moduleCallsStayInTheModule();
};

void TarnwickIsolation::moduleCallsStayInTheModule() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    qputenv("TARNWICK_FAULT_TARGET", SoftHsm::modulePath());
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    const FaultModule fault; // the same module instance, now that the library loaded it
    QVERIFY(fault.isValid());
    QCOMPARE(hsm.addKeys({"Shadowed"}), 0);

    const int32_t key = SoftHsm::discover().handleOf("Shadowed");
    QVERIFY(key >= 0);

    fault.shadowCall(true);
    const DeadlockWatch watch;
    int32_t slotIds[TW_MAX_KEYS] = {};
    int32_t count = TW_MAX_KEYS;
    QCOMPARE(token_find(slotIds, &count), 0);
    const KeyInfo info = ReadKeyInfo(key);
    if (kSanitizerBuild) {
        // Sanitizer builds load modules plainly: the call reaches the library, which
        // answers it at once instead of waiting for its own lock.
        QCOMPARE(info.status, TW_GENERAL_ERROR);
        QCOMPARE(fault.shadowCalls(), 0);
        return;
    }
    QCOMPARE(info.status, 0);
    QCOMPARE(info.label, QByteArray("Shadowed"));
    QVERIFY(fault.shadowCalls() > 0);
}

QTEST_GUILESS_MAIN(TarnwickIsolation)
#include "tst_tarnwick_isolation.moc"
