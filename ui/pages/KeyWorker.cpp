#include "KeyWorker.h"

#include "Status.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <system_error>

namespace usbkey {

// What a worker and the GUI thread share: the worker writes, the GUI thread reads.
struct KeyWorker::Shared {
    // Held until the worker is done with the key handle, however long after the wait.
    KeyLeases::Lease lease;
    Progress progress;
    std::atomic<bool> done{false};
    std::atomic<int32_t> exitCode{Status::WorkerStillActive};
};

KeyWorker::~KeyWorker() {
    // A worker that is still at work keeps nothing of the window and may take as long as
    // its key does: nobody waits for it.
    for (auto& [worker, shared] : m_late) {
        if (shared->done) {
            worker.join();
        } else {
            worker.detach();
        }
    }
}

void KeyWorker::WaitWithMessages(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCoreApplication::processEvents();
    }
}

void KeyWorker::Pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int32_t KeyWorker::RunSteps(const Steps& steps, const std::function<void(const Progress&)>& follow) {
    // The key handle names this key until the last step is done, whatever the events
    // handled between the steps ask for.
    const KeyLeases::Lease lease = m_leases.Take();
    Progress progress;
    while (steps.next()) {
        Pause(steps.pauseMs);
        if (steps.stopRequested()) {
            return 0;
        }
        if (const int32_t status = steps.run(progress); status != 0) {
            return status;
        }
        follow(progress);
        QCoreApplication::processEvents();
        if (steps.stopRequested()) {
            return 0;
        }
    }
    return 0;
}

int32_t KeyWorker::Run(Job job, const std::function<void(const Progress&)>& follow,
                       const std::function<void()>& notStarted) {
    auto shared = std::make_shared<Shared>();
    shared->lease = m_leases.Take();
    std::thread worker;
    try {
        worker = std::thread([job = std::move(job), shared] {
            shared->exitCode = job(shared->progress);
            // Done with the key handle: the keys may be renumbered again.
            shared->lease.Release();
            shared->done = true;
        });
    } catch (const std::system_error&) {
        if (notStarted) {
            notStarted();
        }
        return Status::GeneralError;
    }
    for (int poll = 0; poll < m_polls && !shared->done; ++poll) {
        for (int step = 0; step < kPollMs / 10 && !shared->done; ++step) {
            follow(shared->progress);
            WaitWithMessages(10);
        }
    }
    follow(shared->progress);
    if (!shared->done) {
        m_late.emplace_back(std::move(worker), shared);
        return Status::WorkerStillActive;
    }
    worker.join();
    return shared->exitCode;
}

} // namespace usbkey
