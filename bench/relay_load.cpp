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
// With --stored-mb M, removals against a large store instead: the relay is
// started once with an empty store and once with M MB of --blob-kb K (48)
// KiB blobs stored; each time --clients deposit 1 KiB blobs into fresh
// queues for --seconds, then pull them all. Prints deposit and pull latency
// and the bytes the relay wrote per request (its /proc io count: snapshot
// writes and its log line) for both, side by side. Then the same with Redis
// 7 as an anchor (RPUSH and LPOP of 1 KiB, append-only file synced on every
// write), when redis-server is on PATH; the tool says so when it is not.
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
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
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
    unsigned stored_mb = 0;         // > 0: the large-store measurement
    unsigned blob_kb = 48;          // size of its stored blobs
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
    "Large store instead: --stored-mb M compares an empty store with M MB of --blob-kb K (48)\n"
    "KiB blobs: deposits for --seconds, then pulls of them; latency and bytes written per\n"
    "request; then Redis with a synced append-only file as an anchor when redis-server is found.\n"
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
            flag != "--store-mb" && flag != "--flood" && flag != "--flood-bytes" && flag != "--trickle-ms" &&
            flag != "--stored-mb" && flag != "--blob-kb")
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
        else if (flag == "--stored-mb")
            o.stored_mb = parse_value<unsigned>(flag, value);
        else if (flag == "--blob-kb")
            o.blob_kb = parse_value<unsigned>(flag, value);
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
    if (o.blob_kb == 0 || o.blob_kb > 60) die("--blob-kb must be in [1, 60]");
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


// ---------------------------------------------------------------------------
// Large store: removals against what is stored

// Bytes a process has handed to write calls so far (/proc/<pid>/io wchar).
uint64_t bytes_written_by(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
    if (f == nullptr) die("cannot read /proc/<pid>/io");
    char line[256];
    uint64_t out = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "wchar: ", 7) == 0) out = std::strtoull(line + 7, nullptr, 10);
    std::fclose(f);
    return out;
}

struct PhaseFigures {
    std::vector<double> us;
    uint64_t bytes = 0;  // written by the server during the phase
    uint64_t errors = 0;
    std::string first_error;
};

struct StoreFigures {
    PhaseFigures deposit, pull;
    uint64_t removed_bytes = 0;  // what the pulls took out
};

// Runs `one(client, i)` for i in [0, count) spread over `clients`
// coroutines, timing each; `written` reads the server's byte count.
template <class One>
PhaseFigures run_phase(unsigned clients, size_t count, const std::function<uint64_t()>& written, One one) {
    PhaseFigures out;
    std::mutex mutex;
    std::atomic<size_t> next{0};
    asio::io_context ioc(kClientThreads);
    const uint64_t before = written();
    for (unsigned c = 0; c < clients; ++c)
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                for (size_t i; (i = next.fetch_add(1)) < count;) {
                    const auto t0 = Clock::now();
                    try {
                        co_await one(i);
                        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                        std::lock_guard lock(mutex);
                        out.us.push_back(us);
                    } catch (const std::exception& e) {
                        std::lock_guard lock(mutex);
                        if (out.errors++ == 0) out.first_error = error_chain_text(e);
                    }
                }
            },
            asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    out.bytes = written() - before;
    return out;
}

// How many deposits fit in `seconds` with `clients` at once: measured by a
// short first run, so that both stores get the same count.
StoreFigures measure_relay(const Options& o, const std::filesystem::path& dir, unsigned stored_mb, size_t count) {
    const std::string data = (dir / ("relay-" + std::to_string(stored_mb) + ".bin")).string();
    if (stored_mb > 0) {
        RelayState state;
        state.ttl = kDefaultRelayTtl;
        const size_t blob_size = size_t{o.blob_kb} * 1024;
        const size_t blobs = size_t{stored_mb} * 1024 * 1024 / blob_size;
        Bytes blob(blob_size);
        random_bytes(blob);
        QueueId q{};
        const auto now = static_cast<uint64_t>(std::time(nullptr));
        for (size_t i = 0; i < blobs; ++i) {
            random_bytes(q);  // a queue per chunk, as media chunks have
            relay_insert_loaded(state, q, now, blob);
        }
        if (!persist_relay_state(state, data)) die("cannot write the starting store");
    }
    const uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const pid_t relay = start_relay(o.relay, port, data);
    const RelayEndpoint endpoint(address, std::nullopt, 0);
    const std::function<uint64_t()> written = [relay] { return bytes_written_by(relay); };

    // The first write after start-up is of the whole store; the figures start
    // once it is done (a deposit waits for it).
    {
        asio::io_context ioc;
        QueueId q;
        random_bytes(q);
        auto warm = asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                co_await deposit_blob(endpoint, q, Bytes(16, 1));
                (void)co_await pull_blobs(endpoint, q);
            },
            asio::use_future);
        ioc.run();
        warm.get();
    }

    std::vector<QueueId> queues(count);
    for (QueueId& q : queues) random_bytes(q);
    Bytes blob(kBlobSize);
    random_bytes(blob);
    StoreFigures out;
    out.deposit = run_phase(o.clients, count, written, [&](size_t i) -> asio::awaitable<void> {
        co_await deposit_blob(endpoint, queues[i], blob);
    });
    out.pull = run_phase(o.clients, count, written, [&](size_t i) -> asio::awaitable<void> {
        auto got = co_await pull_blobs(endpoint, queues[i]);
        if (got.size() != 1) throw std::runtime_error("pull returned " + std::to_string(got.size()) + " blobs");
    });
    out.removed_bytes = count * kBlobSize;
    load::kill_child(relay);
    std::filesystem::remove(data);
    return out;
}

// Redis: a blocking RESP client on one connection.
class RespClient {
public:
    explicit RespClient(uint16_t port) : socket_(ioc_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(tcp::no_delay(true));
    }
    // Sends a command and returns the reply's first line (and a bulk body).
    std::string command(const std::vector<std::string_view>& args) {
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (std::string_view a : args) out += "$" + std::to_string(a.size()) + "\r\n" + std::string(a) + "\r\n";
        asio::write(socket_, asio::buffer(out));
        std::string line = read_line();
        if (line.starts_with("-")) throw std::runtime_error("redis: " + line);
        if (line.starts_with("$") && line != "$-1") {
            const size_t n = std::stoul(line.substr(1));
            std::string body(n + 2, '\0');
            const size_t have = buffered(body);
            asio::read(socket_, asio::buffer(body.data() + have, body.size() - have));
            return body.substr(0, n);
        }
        return line;
    }

private:
    std::string read_line() {
        for (;;) {
            const size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            const size_t n = socket_.read_some(asio::buffer(chunk));
            buffer_.append(chunk, n);
        }
    }
    // Moves what was read past the line into the front of `into`.
    size_t buffered(std::string& into) {
        const size_t n = std::min(into.size(), buffer_.size());
        std::copy_n(buffer_.begin(), n, into.begin());
        buffer_.erase(0, n);
        return n;
    }
    asio::io_context ioc_;
    tcp::socket socket_;
    std::string buffer_;
};

std::optional<StoreFigures> measure_redis(const Options& o, const std::filesystem::path& dir, size_t count) {
    const char* path = std::getenv("PATH");
    std::string redis;
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "redis-server";
        if (::access(candidate.c_str(), X_OK) == 0) {
            redis = candidate.string();
            break;
        }
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    if (redis.empty()) return std::nullopt;
    const uint16_t port = free_port();
    const std::filesystem::path rdir = dir / "redis";
    std::filesystem::create_directories(rdir);
    const pid_t server = load::start_server({redis, "--port", std::to_string(port), "--bind", "127.0.0.1", "--dir",
                                             rdir.string(), "--save", "", "--appendonly", "yes", "--appendfsync",
                                             "always", "--daemonize", "no"},
                                            load::environment_without([](const std::string&) { return false; }),
                                            std::nullopt, port, "redis-server", die);
    const std::function<uint64_t()> written = [server] { return bytes_written_by(server); };
    Bytes blob(kBlobSize);
    random_bytes(blob);
    const std::string value(blob.begin(), blob.end());
    std::vector<std::string> keys(count);
    for (size_t i = 0; i < count; ++i) keys[i] = "q" + std::to_string(i);
    StoreFigures out;
    // One connection per client thread, as the relay's clients make one per request.
    auto phase = [&](bool push) {
        PhaseFigures f;
        std::mutex mutex;
        std::atomic<size_t> next{0};
        const uint64_t before = written();
        std::vector<std::thread> threads;
        for (unsigned c = 0; c < o.clients; ++c)
            threads.emplace_back([&] {
                try {
                    RespClient client(port);
                    for (size_t i; (i = next.fetch_add(1)) < count;) {
                        const auto t0 = Clock::now();
                        const std::string got = push ? client.command({"RPUSH", keys[i], value})
                                                     : client.command({"LPOP", keys[i]});
                        if (!push && got != value) throw std::runtime_error("LPOP did not return the blob");
                        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                        std::lock_guard lock(mutex);
                        f.us.push_back(us);
                    }
                } catch (const std::exception& e) {
                    std::lock_guard lock(mutex);
                    if (f.errors++ == 0) f.first_error = e.what();
                }
            });
        for (auto& t : threads) t.join();
        f.bytes = written() - before;
        return f;
    };
    out.deposit = phase(true);
    out.pull = phase(false);
    out.removed_bytes = count * kBlobSize;
    load::kill_child(server);
    return out;
}

void print_figures(const char* what, const StoreFigures& f) {
    auto row = [](const char* op, const PhaseFigures& p) {
        const double per = p.us.empty() ? 0.0 : static_cast<double>(p.bytes) / static_cast<double>(p.us.size());
        std::printf("    %-8s p50 %8.0f us   p99 %8.0f us   %10.0f bytes written each   %zu done, %llu errors%s%s\n", op,
                    percentile(p.us, 0.5), percentile(p.us, 0.99), per, p.us.size(),
                    static_cast<unsigned long long>(p.errors), p.errors ? " (first: " : "",
                    p.errors ? (p.first_error + ")").c_str() : "");
    };
    std::printf("  %s\n", what);
    row("deposit", f.deposit);
    row("pull", f.pull);
    if (!f.pull.us.empty())
        std::printf("    pull writes %.2f x the bytes it removes (%zu bytes each)\n",
                    static_cast<double>(f.pull.bytes) / static_cast<double>(f.removed_bytes), kBlobSize);
}

void run_large_store(const Options& o, const std::filesystem::path& dir) {
    // The count of requests: what the empty store takes in --seconds, bounded
    // by --requests; both stores then get the same.
    size_t count = static_cast<size_t>(std::min<uint64_t>(o.requests, 4000));
    {
        const auto t0 = Clock::now();
        const StoreFigures probe = measure_relay(o, dir, 0, 200);
        const double per = std::chrono::duration<double>(Clock::now() - t0).count() / 400;
        count = std::max<size_t>(200, std::min<size_t>(count, static_cast<size_t>(o.seconds / 2 / per)));
        (void)probe;
    }
    std::printf("relay with a large store: %u clients, 1 KiB deposits into fresh queues, then a pull of each; "
                "%zu of each; snapshot under %s\n",
                o.clients, count, dir.c_str());
    const StoreFigures empty = measure_relay(o, dir, 0, count);
    print_figures("empty store", empty);
    const StoreFigures large = measure_relay(o, dir, o.stored_mb, count);
    char what[96];
    std::snprintf(what, sizeof what, "%u MB stored (%u KiB blobs)", o.stored_mb, o.blob_kb);
    print_figures(what, large);
    std::printf("  pull p50 %s / empty: %.2f; deposit p50: %.2f\n", what,
                percentile(large.pull.us, 0.5) / percentile(empty.pull.us, 0.5),
                percentile(large.deposit.us, 0.5) / percentile(empty.deposit.us, 0.5));
    if (auto redis = measure_redis(o, dir, count))
        print_figures("Redis anchor (RPUSH / LPOP, appendonly yes, appendfsync always), empty", *redis);
    else
        std::printf("  Redis anchor: redis-server is not on PATH here, so no anchor was measured "
                    "(scripts/install-deps bench installs it)\n");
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
    } else if (options.stored_mb > 0) {
        run_large_store(options, dir);
    } else {
        run_load(options, dir);
        time_snapshots(dir);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
