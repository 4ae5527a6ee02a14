// What the load tools share: a free port on the loopback address, waiting for
// a child server to listen, and latency percentiles.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmora::load {

inline uint16_t free_port() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Waits up to 30 s for `child` to accept on 127.0.0.1:port. Empty when it
// does; otherwise why not, naming the server as `what`.
inline std::string wait_until_listening(uint16_t port, pid_t child, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    boost::asio::io_context ioc;
    while (std::chrono::steady_clock::now() < deadline) {
        boost::asio::ip::tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return {};
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return what + " exited at start";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return what + " did not start listening";
}

// Raises this process's descriptor limit to its hard limit, for a flood of
// `connections` held from this side (raised after the server under test
// started, which keeps the server's own limit). False when even the hard
// limit is too low.
inline bool raise_descriptor_limit_for(unsigned connections) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    return own.rlim_cur == RLIM_INFINITY || own.rlim_cur >= connections + 64;
}

// Connections of an idle flood: opened, dropped by the server, failed.
struct FloodTally {
    std::atomic<uint64_t> opened{0}, dropped{0}, failed{0};
};

// Runs the flood's context on two threads (added to `threads`) and waits up
// to 10 s for `idle` connections to be open, so the server is full before
// the first measured request.
inline void start_flood(boost::asio::io_context& flood_ioc, const FloodTally& flood, unsigned idle,
                        std::vector<std::thread>& threads) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([&flood_ioc] { flood_ioc.run(); });
    const auto filled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (flood.opened.load() < idle && std::chrono::steady_clock::now() < filled)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The p-quantile (0..1) of the samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace velmora::load
