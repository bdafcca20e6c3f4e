#pragma once

#include "KeyLease.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace usbkey {

// Runs a long key operation on a thread of its own while the window goes on handling its
// events, as the import and the key-pair generation do. The operation holds a key lease
// from its start to its end, however long after the wait that is: a worker whose key
// stopped answering keeps the keys' numbering until it ends, and the window does not wait
// for it when it closes.
class KeyWorker {
public:
    // What the operation reports while it runs: a progress step and the pace it asks for.
    struct Progress {
        std::atomic<int32_t> step{0};
        std::atomic<int> interval{0};
    };
    using Job = std::function<int32_t(Progress&)>;

    static constexpr int kPolls = 2500;
    static constexpr int kPollMs = 200;

    explicit KeyWorker(KeyLeases& leases) : m_leases(leases) {}
    ~KeyWorker();
    KeyWorker(const KeyWorker&) = delete;
    KeyWorker& operator=(const KeyWorker&) = delete;

    // Runs `job` and waits for it, in steps of 10 ms with the window's events handled,
    // checking for its end every kPollMs, at most `polls` times; `follow` sees the progress
    // after every step. The job's status; Status::GeneralError when no thread could start
    // (nothing ran, and `notStarted` was called); Status::WorkerStillActive when it outlived
    // the wait (it goes on alone).
    int32_t Run(Job job, const std::function<void(const Progress&)>& follow,
                const std::function<void()>& notStarted = {});

    // How many polls a run waits; tests shorten the wait.
    void SetPolls(int polls) { m_polls = polls; }

    // Sleeps in steps of 10 ms and handles the window's events after each.
    static void WaitWithMessages(int ms);

private:
    struct Shared;
    KeyLeases& m_leases;
    int m_polls = kPolls;
    // Workers that outlived their wait, with what they report; never read again.
    std::vector<std::pair<std::thread, std::shared_ptr<Shared>>> m_late;
};

} // namespace usbkey
