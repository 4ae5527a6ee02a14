// Load on a real relay process: many concurrent clients on 127.0.0.1, each
// depositing a 1 KiB blob and pulling it back, with no proof of work, bounded
// in requests and in time. Prints requests per second and latency
// percentiles, then the time to write snapshots of 10 MB and 100 MB stores.
//
//   velmora-relay-load [--relay PATH] [--clients N] [--requests N] [--seconds S]
//   velmora-relay-load --help
//
// PATH defaults to the velmora-demo built beside this program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "mailbox.hpp"

extern char** environ;

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlobSize = 1024;
constexpr unsigned kClientThreads = 4;

struct Options {
    std::string relay;
    unsigned clients = 64;
    uint64_t requests = 40000;
    double seconds = 20;
};

constexpr const char* kUsage =
    "usage: velmora-relay-load [--relay PATH] [--clients N] [--requests N] [--seconds S]\n"
    "\n"
    "Starts a relay on a free port of 127.0.0.1 with proof of work 0 and loads it with\n"
    "concurrent clients, each depositing a 1 KiB blob and pulling it back, one connection\n"
    "per request; prints requests per second and latency percentiles, then times snapshot\n"
    "writes of 10 MB and 100 MB stores.\n"
    "\n"
    "  --relay PATH    the relay program (default: the velmora-demo built beside this one)\n"
    "  --clients N     concurrent clients (default 64)\n"
    "  --requests N    stop after this many requests (default 40000)\n"
    "  --seconds S     or after this many seconds (default 20)\n"
    "  --help          print this and exit\n";

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "relay-load: %s\n", msg.c_str());
    std::exit(1);
}

// The whole value as a number, or the program stops naming the flag.
template <class T>
T parse_value(const std::string& flag, const std::string& value) {
    T v{};
    const char* end = value.data() + value.size();
    const auto [stop, ec] = std::from_chars(value.data(), end, v);
    if (value.empty() || ec != std::errc() || stop != end) die("bad value for " + flag + ": " + value);
    return v;
}

Options parse_options(int argc, char** argv) {
    Options o;
    o.relay = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "demo" / "velmora-demo")
                  .string();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
    }
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag != "--relay" && flag != "--clients" && flag != "--requests" && flag != "--seconds")
            die("unknown option " + flag + " (see --help)");
        if (i + 1 == argc) die(flag + " needs a value");
        const std::string value = argv[i + 1];
        if (flag == "--relay")
            o.relay = value;
        else if (flag == "--clients")
            o.clients = parse_value<unsigned>(flag, value);
        else if (flag == "--requests")
            o.requests = parse_value<uint64_t>(flag, value);
        else
            o.seconds = parse_value<double>(flag, value);
    }
    if (o.clients == 0) die("--clients must be positive");
    if (!(o.seconds > 0)) die("--seconds must be positive");
    return o;
}

uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// The relay as a child process with its output discarded.
pid_t spawn_relay(const std::string& program, const std::string& address, const std::string& data_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("VELMORA_RELAY_", 0) != 0) env_text.push_back(v);
    }
    env_text.push_back("VELMORA_RELAY_POW=0");
    env_text.push_back("VELMORA_RELAY_DATA=" + data_path);
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string word = "relay", addr = address, prog = program;
    char* argv[] = {prog.data(), word.data(), addr.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

void wait_until_listening(uint16_t port, pid_t relay) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    asio::io_context ioc;
    while (Clock::now() < deadline) {
        tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) return;
        int status = 0;
        if (::waitpid(relay, &status, WNOHANG) == relay) die("the relay exited at start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("the relay did not start listening");
}

struct Tally {
    std::mutex mutex;
    std::vector<double> deposit_us, pull_us;
    uint64_t errors = 0;
    std::string first_error;
};

asio::awaitable<void> client(std::string address, unsigned id, std::atomic<int64_t>& budget, Clock::time_point end,
                             Tally& tally) {
    std::vector<double> deposits, pulls;
    uint64_t errors = 0;
    std::string first_error;
    QueueId location{};
    Bytes blob(kBlobSize);
    random_bytes(blob);
    while (Clock::now() < end && budget.fetch_sub(2) >= 2) {
        random_bytes(location);  // a fresh queue per round: every pull finds one blob
        try {
            auto t0 = Clock::now();
            co_await deposit_blob(address, std::nullopt, location, blob, 0);
            auto t1 = Clock::now();
            auto got = co_await pull_blobs(address, std::nullopt, location, 0);
            auto t2 = Clock::now();
            if (got.size() != 1) throw std::runtime_error("pull returned " + std::to_string(got.size()) + " blobs");
            deposits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            pulls.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        } catch (const std::exception& e) {
            if (errors++ == 0) first_error = error_chain_text(e);
        }
    }
    (void)id;
    std::lock_guard lock(tally.mutex);
    tally.deposit_us.insert(tally.deposit_us.end(), deposits.begin(), deposits.end());
    tally.pull_us.insert(tally.pull_us.end(), pulls.begin(), pulls.end());
    tally.errors += errors;
    if (tally.first_error.empty()) tally.first_error = first_error;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void run_load(const Options& o, const std::filesystem::path& dir) {
    const uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const pid_t relay = spawn_relay(o.relay, address, (dir / "relay-store.bin").string());
    wait_until_listening(port, relay);

    Tally tally;
    std::atomic<int64_t> budget{static_cast<int64_t>(o.requests)};
    asio::io_context ioc(kClientThreads);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (unsigned i = 0; i < o.clients; ++i) asio::co_spawn(ioc, client(address, i, budget, end, tally), asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    ::kill(relay, SIGKILL);
    int status = 0;
    ::waitpid(relay, &status, 0);

    std::vector<double> all = tally.deposit_us;
    all.insert(all.end(), tally.pull_us.begin(), tally.pull_us.end());
    std::printf("relay load: %u clients, %zu-byte blobs, PoW 0, deposit then pull, one connection per request\n",
                o.clients, kBlobSize);
    std::printf("  %zu requests in %.2f s: %.0f requests/s, %llu errors%s%s\n", all.size(), elapsed,
                static_cast<double>(all.size()) / elapsed, static_cast<unsigned long long>(tally.errors),
                tally.errors ? " (first: " : "", tally.errors ? (tally.first_error + ")").c_str() : "");
    std::printf("  latency      p50 %8.0f us   p99 %8.0f us\n", percentile(all, 0.5), percentile(all, 0.99));
    std::printf("    deposit    p50 %8.0f us   p99 %8.0f us\n", percentile(tally.deposit_us, 0.5),
                percentile(tally.deposit_us, 0.99));
    std::printf("    pull       p50 %8.0f us   p99 %8.0f us\n", percentile(tally.pull_us, 0.5),
                percentile(tally.pull_us, 0.99));
}

// Serialising and writing (with fsync and rename) the snapshot of a store
// holding megabytes of 1 KiB blobs; the relay pays this under its lock after
// every accepted deposit and every non-empty pull.
void time_snapshots(const std::filesystem::path& dir) {
    for (size_t megabytes : {10, 100}) {
        RelayState state;
        state.ttl = kDefaultRelayTtl;
        const size_t blobs = megabytes * 1024 * 1024 / kBlobSize;
        Bytes blob(kBlobSize);
        random_bytes(blob);
        QueueId q{};
        for (size_t i = 0; i < blobs; ++i) {
            if (i % 8 == 0) random_bytes(q);
            relay_insert_loaded(state, q, 1'700'000'000, blob);
        }
        const std::string path = (dir / "snapshot.bin").string();
        std::vector<double> serialize_ms, persist_ms;
        for (int round = 0; round < 5; ++round) {
            auto t0 = Clock::now();
            Bytes bytes = serialize_relay_state(state);
            auto t1 = Clock::now();
            if (!persist_relay_state(state, path)) die("persist failed");
            auto t2 = Clock::now();
            serialize_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            persist_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        }
        std::printf("snapshot of %zu MB (%zu blobs): serialise p50 %.1f ms, write+fsync+rename p50 %.1f ms\n",
                    megabytes, blobs, percentile(serialize_ms, 0.5), percentile(persist_ms, 0.5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    char tmpl[] = "/tmp/velmora-relay-load.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot make a temporary directory");
    const std::filesystem::path dir = tmpl;
    ::signal(SIGPIPE, SIG_IGN);
    run_load(options, dir);
    time_snapshots(dir);
    std::filesystem::remove_all(dir);
    return 0;
}
