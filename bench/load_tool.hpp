// What the load tools share: a free port on the loopback address, starting a
// child server quietly and ending it, waiting for it to listen, and latency
// percentiles.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::load {

inline uint16_t free_port() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// This process's environment without the variables `drop` matches (it sees
// "NAME=value"), then `extra`.
inline std::vector<std::string> environment_without(const std::function<bool(const std::string&)>& drop,
                                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (const std::string v = *e; !drop(v)) env.push_back(v);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts `args` (the program first) with the environment `env`, its output
// discarded; with `nofile`, under that descriptor limit (soft and hard). The
// child's process id; throws saying what failed.
inline pid_t spawn_quiet(std::vector<std::string> args, std::vector<std::string> env,
                         std::optional<uint64_t> nofile) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (nofile) {
        // posix_spawn cannot set a limit for the child alone.
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("cannot fork");
        if (child == 0) {
            // Only calls that are safe between fork and exec.
            const rlimit limit{*nofile, *nofile};
            const int null_fd = ::open("/dev/null", O_WRONLY);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || null_fd < 0) ::_exit(127);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// Ends a child at once, as a crash would, and reaps it.
inline void kill_child(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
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

// spawn_quiet, then waits until the child accepts on 127.0.0.1:port. Its
// process id; when either fails, the child is ended and `die` (which ends
// the tool) is told why, naming the server as `what`.
inline pid_t start_server(std::vector<std::string> args, std::vector<std::string> env,
                          std::optional<uint64_t> nofile, uint16_t port, const std::string& what,
                          void (*die)(const std::string&)) {
    std::string why;
    pid_t child = -1;
    try {
        child = spawn_quiet(std::move(args), std::move(env), nofile);
        why = wait_until_listening(port, child, what);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (why.empty()) return child;
    if (child > 0) kill_child(child);
    die(why);
    std::abort();  // die does not return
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
