// Load on a real relay process: many concurrent clients on 127.0.0.1, each
// depositing a 1 KiB blob and pulling it back, with no proof of work, bounded
// in requests and in time. Prints requests per second and latency
// percentiles, then the time to write snapshots of 10 MB and 100 MB stores.
//
//   velmora-relay-load [--relay PATH] [--clients N] [--requests N] [--seconds S] [--store-mb M]
//   velmora-relay-load --idle N [--interval-ms MS] [--relay-nofile L] [--tmp DIR] [--seconds S]
//   velmora-relay-load --flood N [--flood-bytes B] [--trickle-ms MS] [--interval-ms MS] [--seconds S]
//   velmora-relay-load --help
//
// With --idle N, an idle flood instead: N connections that never send a byte,
// each opened again as soon as the relay closes it, while one valid client
// deposits and pulls every --interval-ms (500) for --seconds. Prints the
// valid client's success rate and latency (proof of work 0: the exchange
// alone). The relay runs under this program's descriptor limits, or with
// --relay-nofile L under a limit of L (soft and hard): a small L fills the
// relay's connection cap, so every new connection closes another.
//
// With --flood N, a flood of frames in progress: N connections that each
// send a deposit header announcing 65,536 bytes, then B bytes of its body
// (--flood-bytes, 0 by default) and then, with --trickle-ms MS, one more
// byte every MS ms, never completing the frame; each is opened again as soon
// as the relay closes it. The same valid client runs beside them, and the
// relay's peak memory (VmHWM) is printed: what the flood cost it.
//
// --tmp DIR puts the relay's snapshot file (written with fsync after every
// deposit and pull) under DIR instead of /tmp, on tmpfs say, to take the
// disk out of the figures.
//
// PATH defaults to the velmora-demo built beside this program.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "load_tool.hpp"
#include "relay/relay_client.hpp"
#include "relay/relay_server.hpp"

namespace {

using namespace velmora;
using load::FloodTally;
using load::free_port;
using load::percentile;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlobSize = 1024;
constexpr unsigned kClientThreads = 4;

struct Options {
    std::string relay;
    unsigned clients = 64;
    uint64_t requests = 40000;
    double seconds = 20;
    unsigned idle = 0;  // > 0: the idle-flood measurement
    unsigned flood = 0;  // > 0: the flood of frames in progress
    unsigned flood_bytes = 0;
    unsigned trickle_ms = 0;  // 0: no trickle
    uint64_t relay_nofile = 0;  // 0: the relay inherits this program's limits
    unsigned interval_ms = 500;
    std::string tmp_root = "/tmp";  // where the relay's snapshot is written
    unsigned store_mb = 0;          // megabytes of blobs the relay starts with
};

constexpr const char* kUsage =
    "usage: velmora-relay-load [--relay PATH] [--clients N] [--requests N] [--seconds S] [--store-mb M]\n"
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
    "  --store-mb M    start the relay with M MB of 1 KiB blobs already stored (default 0)\n"
    "\n"
    "Idle flood instead: --idle N holds N idle connections (reopened as the relay closes\n"
    "them) while one valid client deposits and pulls every --interval-ms (500) for --seconds.\n"
    "  --relay-nofile L  run the relay under a descriptor limit of L\n"
    "\n"
    "Frames in progress instead: --flood N holds N connections that each announce a\n"
    "65,536-byte deposit and send --flood-bytes B (0) of it, then one byte every\n"
    "--trickle-ms MS (0: none), reopened as the relay closes them, beside the same valid\n"
    "client; prints the relay's peak memory (VmHWM).\n"
    "  --tmp DIR         where the relay's snapshot is written (default /tmp)\n"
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
        if (flag != "--relay" && flag != "--clients" && flag != "--requests" && flag != "--seconds" &&
            flag != "--idle" && flag != "--relay-nofile" && flag != "--tmp" && flag != "--interval-ms" &&
            flag != "--store-mb" && flag != "--flood" && flag != "--flood-bytes" && flag != "--trickle-ms")
            die("unknown option " + flag + " (see --help)");
        if (i + 1 == argc) die(flag + " needs a value");
        const std::string value = argv[i + 1];
        if (flag == "--relay")
            o.relay = value;
        else if (flag == "--clients")
            o.clients = parse_value<unsigned>(flag, value);
        else if (flag == "--requests")
            o.requests = parse_value<uint64_t>(flag, value);
        else if (flag == "--seconds")
            o.seconds = parse_value<double>(flag, value);
        else if (flag == "--idle")
            o.idle = parse_value<unsigned>(flag, value);
        else if (flag == "--relay-nofile")
            o.relay_nofile = parse_value<uint64_t>(flag, value);
        else if (flag == "--tmp")
            o.tmp_root = value;
        else if (flag == "--store-mb")
            o.store_mb = parse_value<unsigned>(flag, value);
        else if (flag == "--flood")
            o.flood = parse_value<unsigned>(flag, value);
        else if (flag == "--flood-bytes")
            o.flood_bytes = parse_value<unsigned>(flag, value);
        else if (flag == "--trickle-ms")
            o.trickle_ms = parse_value<unsigned>(flag, value);
        else
            o.interval_ms = parse_value<unsigned>(flag, value);
    }
    if (o.clients == 0) die("--clients must be positive");
    if (!(o.seconds > 0) || o.seconds > 600) die("--seconds must be in (0, 600]");
    if (o.idle > 60000) die("--idle is at most 60000");
    if (o.flood > 60000) die("--flood is at most 60000");
    if (o.idle > 0 && o.flood > 0) die("--idle and --flood are two different measurements");
    if (o.flood_bytes >= kMaxFrameBody) die("--flood-bytes must leave the frame unfinished (below 65536)");
    if (o.interval_ms == 0) die("--interval-ms must be positive");
    return o;
}

// The relay listening on 127.0.0.1:port, a child process with its output
// discarded; with `nofile`, its descriptor limit (soft and hard) is set to that.
pid_t start_relay(const std::string& program, uint16_t port, const std::string& data_path,
                  std::optional<uint64_t> nofile = std::nullopt) {
    std::vector<std::string> env = load::environment_without(
        [](const std::string& v) { return v.starts_with("VELMORA_RELAY_"); },
        {"VELMORA_RELAY_POW=0", "VELMORA_RELAY_DATA=" + data_path});
    return load::start_server({program, "relay", "127.0.0.1:" + std::to_string(port)}, std::move(env), nofile, port,
                              "the relay", die);
}

struct Tally {
    std::mutex mutex;
    std::vector<double> deposit_us, pull_us;
    uint64_t errors = 0;
    std::string first_error;
};

asio::awaitable<void> client(std::string address, unsigned id, std::atomic<int64_t>& budget, Clock::time_point end,
                             Tally& tally) {
    const RelayEndpoint relay(std::move(address), std::nullopt, 0);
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
            co_await deposit_blob(relay, location, blob);
            auto t1 = Clock::now();
            auto got = co_await pull_blobs(relay, location);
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

// A store of `megabytes` of 1 KiB blobs, eight to a queue, stored now.
RelayState filled_store(size_t megabytes, uint64_t stored_at) {
    RelayState state;
    state.ttl = kDefaultRelayTtl;
    const size_t blobs = megabytes * 1024 * 1024 / kBlobSize;
    Bytes blob(kBlobSize);
    random_bytes(blob);
    QueueId q{};
    for (size_t i = 0; i < blobs; ++i) {
        if (i % 8 == 0) random_bytes(q);
        relay_insert_loaded(state, q, stored_at, blob);
    }
    return state;
}

void run_load(const Options& o, const std::filesystem::path& dir) {
    // Every write the relay makes then carries the whole store.
    if (o.store_mb > 0 &&
        !persist_relay_state(filled_store(o.store_mb, static_cast<uint64_t>(std::time(nullptr))),
                             (dir / "relay-store.bin").string()))
        die("cannot write the starting store");
    const uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const pid_t relay = start_relay(o.relay, port, (dir / "relay-store.bin").string());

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

    load::kill_child(relay);

    std::vector<double> all = tally.deposit_us;
    all.insert(all.end(), tally.pull_us.begin(), tally.pull_us.end());
    std::printf("relay load: %u clients, %zu-byte blobs, PoW 0, deposit then pull, one connection per request, "
                "store of %u MB\n",
                o.clients, kBlobSize, o.store_mb);
    std::printf("  %zu requests in %.2f s: %.0f requests/s, %llu errors%s%s\n", all.size(), elapsed,
                static_cast<double>(all.size()) / elapsed, static_cast<unsigned long long>(tally.errors),
                tally.errors ? " (first: " : "", tally.errors ? (tally.first_error + ")").c_str() : "");
    std::printf("  latency      p50 %8.0f us   p99 %8.0f us\n", percentile(all, 0.5), percentile(all, 0.99));
    std::printf("    deposit    p50 %8.0f us   p99 %8.0f us\n", percentile(tally.deposit_us, 0.5),
                percentile(tally.deposit_us, 0.99));
    std::printf("    pull       p50 %8.0f us   p99 %8.0f us\n", percentile(tally.pull_us, 0.5),
                percentile(tally.pull_us, 0.99));
}

// ---------------------------------------------------------------------------
// Floods: idle connections, or frames in progress

// What each connection of a flood sends: nothing (an idle flood), or a
// deposit header announcing a whole frame, part of its body, and a byte now
// and then.
struct FloodShape {
    bool frame = false;
    unsigned body_bytes = 0;
    unsigned trickle_ms = 0;
};

// One connection of a flood, opened again whenever the relay closes it, until
// the io_context stops.
asio::awaitable<void> flood_connection(tcp::endpoint relay, FloodShape shape, FloodTally& tally) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(relay, kAsTuple);
        if (ec) {
            ++tally.failed;
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        ++tally.opened;
        if (shape.frame) {
            ByteWriter w;
            w.u8(kWireVersion).u8(static_cast<uint8_t>(FrameKind::Deposit)).u32(kMaxFrameBody);
            w.bytes(Bytes(shape.body_bytes, 0x55));
            auto [wec, n] = co_await asio::async_write(s, asio::buffer(w.buffer()), kAsTuple);
            (void)n;
            if (wec) {
                ++tally.dropped;
                continue;
            }
        }
        if (shape.frame && shape.trickle_ms > 0) {
            // A byte at a time, never the last one of the frame; a write
            // that fails finds the connection closed.
            for (uint64_t sent = shape.body_bytes; sent + 1 < kMaxFrameBody; ++sent) {
                pause.expires_after(std::chrono::milliseconds(shape.trickle_ms));
                co_await pause.async_wait(kAsTuple);
                const uint8_t byte = 0x55;
                auto [wec, n] = co_await asio::async_write(s, asio::buffer(&byte, 1), kAsTuple);
                (void)n;
                if (wec) break;
            }
            ++tally.dropped;
            continue;
        }
        std::array<uint8_t, 1> byte;
        auto [rec, n] = co_await s.async_read_some(asio::buffer(byte), kAsTuple);
        (void)n;
        if (rec) ++tally.dropped;  // closed by the relay: at once, a new one
    }
}

// A line of /proc/<pid>/status without its name ("123456 kB"), or "?".
std::string proc_status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) {
            const size_t start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? "?" : line.substr(start);
        }
    return "?";
}

void run_flood(const Options& o, const std::filesystem::path& dir) {
    const uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    std::optional<uint64_t> nofile;
    if (o.relay_nofile > 0) nofile = o.relay_nofile;
    const pid_t relay = start_relay(o.relay, port, (dir / "relay-store.bin").string(), nofile);

    const unsigned connections = o.flood > 0 ? o.flood : o.idle;
    const FloodShape shape{o.flood > 0, o.flood_bytes, o.trickle_ms};
    const std::string memory_before = proc_status_field(relay, "VmHWM");

    // The flood needs a descriptor per connection on this side.
    if (!load::raise_descriptor_limit_for(connections)) die("descriptor limit too low for the flood");

    FloodTally flood;
    asio::io_context flood_ioc(2);
    for (unsigned i = 0; i < connections; ++i)
        asio::co_spawn(asio::make_strand(flood_ioc), flood_connection(endpoint, shape, flood), asio::detached);
    std::vector<std::thread> flooders;
    load::start_flood(flood_ioc, flood, connections, flooders);
    const uint64_t opened_at_start = flood.opened.load(), dropped_at_start = flood.dropped.load();

    std::vector<double> deposit_us, pull_us;
    uint64_t attempts = 0;
    std::string first_error;
    asio::io_context client_ioc;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    auto next = start;
    Bytes blob(kBlobSize);
    random_bytes(blob);
    const RelayEndpoint relay_at(address, std::nullopt, 0);
    while (next < end) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(o.interval_ms);
        QueueId location;
        random_bytes(location);
        attempts += 2;
        auto exchange = [&]() -> asio::awaitable<void> {
            const auto t0 = Clock::now();
            co_await deposit_blob(relay_at, location, blob);
            const auto t1 = Clock::now();
            deposit_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            auto got = co_await pull_blobs(relay_at, location);
            const auto t2 = Clock::now();
            if (got.size() != 1 || got[0] != blob) throw std::runtime_error("pull did not return the deposit");
            pull_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        };
        auto done = asio::co_spawn(client_ioc, exchange(), asio::use_future);
        client_ioc.restart();
        client_ioc.run();
        try {
            done.get();
        } catch (const std::exception& e) {
            if (first_error.empty()) first_error = error_chain_text(e);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t opened = flood.opened.load() - opened_at_start, dropped = flood.dropped.load() - dropped_at_start;

    const std::string memory_peak = proc_status_field(relay, "VmHWM"), memory_now = proc_status_field(relay, "VmRSS");
    flood_ioc.stop();
    for (auto& t : flooders) t.join();
    load::kill_child(relay);

    std::vector<double> all = deposit_us;
    all.insert(all.end(), pull_us.begin(), pull_us.end());
    const uint64_t served = all.size();
    if (o.flood > 0) {
        std::printf("relay frame flood: %u connections each announcing a %u-byte deposit, sending %u bytes of it%s, "
                    "reopened as they drop, relay descriptor limit %s, PoW 0\n",
                    o.flood, kMaxFrameBody, o.flood_bytes,
                    o.trickle_ms ? (" then a byte every " + std::to_string(o.trickle_ms) + " ms").c_str() : "",
                    nofile ? std::to_string(*nofile).c_str() : "inherited");
    } else {
        std::printf("relay idle flood: %u idle connections reopened as they drop, relay descriptor limit %s, PoW 0\n",
                    o.idle, nofile ? std::to_string(*nofile).c_str() : "inherited");
    }
    std::printf("  relay memory: peak (VmHWM) %s, at the start %s, at the end (VmRSS) %s\n", memory_peak.c_str(),
                memory_before.c_str(), memory_now.c_str());
    std::printf("  %llu flood connections opened to fill the relay; over %.1f s it closed %llu and %llu were opened "
                "again; %llu connects failed\n",
                static_cast<unsigned long long>(opened_at_start), elapsed, static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(opened), static_cast<unsigned long long>(flood.failed.load()));
    std::printf("  valid client, deposit then pull every %u ms: %llu of %llu requests served (%.1f %%)%s%s\n",
                o.interval_ms, static_cast<unsigned long long>(served), static_cast<unsigned long long>(attempts),
                attempts ? 100.0 * static_cast<double>(served) / static_cast<double>(attempts) : 0.0,
                first_error.empty() ? "" : "; first error: ", first_error.c_str());
    std::printf("  latency      p50 %8.0f us   p99 %8.0f us   max %8.0f us\n", percentile(all, 0.5),
                percentile(all, 0.99), percentile(all, 1.0));
    std::printf("    deposit    p50 %8.0f us   p99 %8.0f us\n", percentile(deposit_us, 0.5),
                percentile(deposit_us, 0.99));
    std::printf("    pull       p50 %8.0f us   p99 %8.0f us\n", percentile(pull_us, 0.5), percentile(pull_us, 0.99));
}

// Serialising and writing (with fsync and rename) the snapshot of a store
// holding megabytes of 1 KiB blobs; the relay's writer pays this for each
// group of accepted deposits and non-empty pulls (the encoding under the
// store's lock).
void time_snapshots(const std::filesystem::path& dir) {
    for (size_t megabytes : {10, 100}) {
        const RelayState state = filled_store(megabytes, 1'700'000'000);
        const size_t blobs = megabytes * 1024 * 1024 / kBlobSize;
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
    std::string tmpl = options.tmp_root + "/velmora-relay-load.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a temporary directory");
    const std::filesystem::path dir = tmpl.c_str();
    ::signal(SIGPIPE, SIG_IGN);
    if (options.idle > 0 || options.flood > 0) {
        run_flood(options, dir);
    } else {
        run_load(options, dir);
        time_snapshots(dir);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
