// A forwarding Unix socket for the benchmarks: every connection made to `listenPath` is
// joined to a new connection to `targetPath`, and what the client sends after the other side
// last spoke waits `delay` before it goes on, as a request does over a slow link; answers go
// back at once. With a protocol of requests and answers (p11-kit's remoting: one PKCS#11 call,
// one request) each such wait is one round trip, and they are counted.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class Relay {
public:
    Relay(std::string listenPath, std::string targetPath);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool IsListening() const { return m_listen >= 0; }
    void SetDelay(std::chrono::microseconds delay) { m_delay = delay.count(); }
    unsigned long RoundTrips() const { return m_roundTrips.load(); }

private:
    void Accept();
    void Pump(int client, int server);

    std::string m_listenPath;
    std::string m_targetPath;
    int m_listen = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<long long> m_delay{0}; // microseconds
    std::atomic<unsigned long> m_roundTrips{0};
    std::thread m_acceptor;
    std::mutex m_mutex; // guards the two below
    std::vector<std::thread> m_pumps;
    std::vector<int> m_sockets;
};

} // namespace bench
