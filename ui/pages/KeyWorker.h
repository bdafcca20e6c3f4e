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

// Runs a long key operation while the window goes on handling its events: on a thread of
// its own, as the import and the key-pair generation do, or in steps on the window's own
// thread with the events handled between them, as the image writer does (each step is one
// token call whose end the window may wait for, and a stop asked for meanwhile falls
// between two steps). The operation holds a key lease from its start to its end, however
// long after the wait that is: a worker whose key stopped answering keeps the keys'
// numbering until it ends, and the window does not wait for it when it closes.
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

    // An operation in steps on the window's thread. Before each step `next` readies it and
    // says whether one is left (it may throw: the run ends there, its lease returned); then
    // the events are handled for `pauseMs`, and `run` makes the step's token call unless a
    // stop was asked for meanwhile. After each step the progress is followed and the events
    // are handled once more.
    struct Steps {
        std::function<bool()> next;
        std::function<int32_t(Progress&)> run;
        std::function<bool()> stopRequested;
        int pauseMs = 0;
    };

    // Runs `steps` to their end: 0 when every step was made or a stop was asked for, else
    // the status of the step that was refused (no further step is made).
    int32_t RunSteps(const Steps& steps, const std::function<void(const Progress&)>& follow);

    // How many polls a run waits; tests shorten the wait.
    void SetPolls(int polls) { m_polls = polls; }

    // Sleeps in steps of 10 ms and handles the window's events after each.
    static void WaitWithMessages(int ms);
    // Waits `ms` in one event loop of the window's, its timers ticking.
    static void Pause(int ms);

private:
    struct Shared;
    KeyLeases& m_leases;
    int m_polls = kPolls;
    // Workers that outlived their wait, with what they report; never read again.
    std::vector<std::pair<std::thread, std::shared_ptr<Shared>>> m_late;
};

} // namespace usbkey
