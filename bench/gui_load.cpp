// Load on a real browser-interface process, on 127.0.0.1.
//
//   velmora-gui-load [--program PATH] [--connections N] [--seconds S] [--contacts N]
//   velmora-gui-load --idle N [--ws] [--interval-ms MS] [--seconds S]
//   velmora-gui-load --uploads N [--upload-mib M] [--idle N]
//   velmora-gui-load --hold N [--hold-send B] [--hold-target PATH] [--seconds S]
//   velmora-gui-load --ws-listen N
//   velmora-gui-load --slow-uploads N
//
// By default: GET /api/contacts of a profile with 100 contacts, from many
// keep-alive connections, for a fixed time. Prints requests per second and
// latency percentiles.
//
// With --idle N, an idle flood instead: N connections that never send a
// byte (with --ws: WebSockets that never send their command), each opened
// again as soon as the interface closes it, while a valid client asks
// GET /api/whoami on a fresh connection every --interval-ms (500) for
// --seconds. Prints the valid client's success rate and latency.
//
// With --uploads N, N media uploads of M MiB (16) at once to a contact,
// through a relay played by this program that takes every deposit. Prints
// the answers and the interface's peak memory (VmHWM).
//
// With --uploads and --idle together, the uploads run while the idle flood
// churns: connections the interface closes are opened again at once.
//
// With --hold N, a body flood: N connections, each a POST to --hold-target
// (/api/history) declaring the route's largest body, sending its first B
// bytes (0) and then nothing, opened again when the interface closes them,
// for --seconds, while a valid client asks as under --idle. Prints the
// interface's peak memory (VmHWM).
//
// With --ws-listen N, N WebSockets that each start a live session
// ("listen 127.0.0.1:0"), then 10 page requests on fresh connections. Prints
// how many sessions started and how many requests were answered.
//
// With --slow-uploads N, N uploads that declare 16 MiB and send a byte a
// second, then three real 1 MiB uploads one after the other. Prints their
// answers.
//
// PATH defaults to the velmora-demo built beside this program.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/framing.hpp"
#include "base/profile.hpp"
#include "crypto.hpp"
#include "relay/relay_client.hpp"
#include "load_tool.hpp"
#include "stores/stores.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;
using load::FloodTally;
using load::free_port;
using load::percentile;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr unsigned kClientThreads = 4;

struct Options {
    std::string program;
    unsigned connections = 64;
    double seconds = 10;
    unsigned contacts = 100;
    unsigned idle = 0;  // > 0: the idle flood
    bool ws = false;
    unsigned interval_ms = 500;
    unsigned uploads = 0;  // > 0: concurrent uploads
    unsigned upload_mib = 16;
    unsigned hold = 0;  // > 0: the body flood
    uint64_t hold_send = 0;
    std::string hold_target = "/api/history";
    unsigned ws_listen = 0;  // > 0: the live-session flood
    unsigned slow_uploads = 0;  // > 0: the slow-upload hog
};

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "gui-load: %s\n", msg.c_str());
    std::exit(1);
}

Options parse_options(int argc, char** argv) {
    Options o;
    o.program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "demo" / "velmora-demo").string();
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--ws") {
            o.ws = true;
            continue;
        }
        if (i + 1 >= argc) die("missing value for " + flag);
        const std::string value = argv[++i];
        if (flag == "--program")
            o.program = value;
        else if (flag == "--connections")
            o.connections = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--seconds")
            o.seconds = std::stod(value);
        else if (flag == "--contacts")
            o.contacts = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--idle")
            o.idle = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--interval-ms")
            o.interval_ms = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--uploads")
            o.uploads = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--upload-mib")
            o.upload_mib = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--hold")
            o.hold = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--hold-send")
            o.hold_send = std::stoull(value);
        else if (flag == "--hold-target")
            o.hold_target = value;
        else if (flag == "--ws-listen")
            o.ws_listen = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--slow-uploads")
            o.slow_uploads = static_cast<unsigned>(std::stoul(value));
        else
            die("unknown option " + flag);
    }
    if (o.connections == 0) die("--connections must be positive");
    if (o.idle > 60000) die("--idle is at most 60000");
    if (o.interval_ms == 0) die("--interval-ms must be positive");
    if (o.upload_mib == 0 || o.upload_mib > 16) die("--upload-mib is 1 to 16");
    return o;
}

// The interface listening on 127.0.0.1:port, a child process in the current
// directory, its output discarded and no browser opener on its PATH.
pid_t start_gui(const std::string& program, uint16_t port, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = load::environment_without(
        [](const std::string& v) { return v.starts_with("PATH=") || v.starts_with("VELMORA_"); }, {"PATH=/nonexistent"});
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return load::start_server({program, "gui", "127.0.0.1:" + std::to_string(port)}, std::move(env), std::nullopt, port,
                              "the interface", die);
}

struct Tally {
    std::mutex mutex;
    std::vector<double> latency_us;
    uint64_t errors = 0;
    std::string first_error;
    size_t body_size = 0;
};

asio::awaitable<void> client(uint16_t port, Clock::time_point end, Tally& tally) {
    std::vector<double> latencies;
    uint64_t errors = 0;
    std::string first_error;
    size_t body_size = 0;
    const auto as_tuple = asio::as_tuple(asio::use_awaitable);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, "/api/contacts", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    bool connected = false;
    while (Clock::now() < end) {
        boost::system::error_code ec;
        if (!connected) {
            std::tie(ec) =
                co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), as_tuple);
            connected = !ec;
        }
        const auto t0 = Clock::now();
        http::response<http::string_body> res;
        if (!ec) std::tie(ec, std::ignore) = co_await http::async_write(stream, req, as_tuple);
        if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, res, as_tuple);
        if (!ec && res.result_int() != 200) ec = http::error::bad_status;
        if (ec) {
            if (errors++ == 0) first_error = ec.message();
            stream.socket().close(ec);
            buffer.clear();
            connected = false;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        body_size = res.body().size();
    }
    std::lock_guard lock(tally.mutex);
    tally.latency_us.insert(tally.latency_us.end(), latencies.begin(), latencies.end());
    tally.errors += errors;
    if (tally.first_error.empty()) tally.first_error = first_error;
    if (body_size) tally.body_size = body_size;
}

// ---------------------------------------------------------------------------
// Idle flood

std::string upgrade_request(uint16_t port) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// One idle connection (with `ws`, an upgraded socket that never sends its
// command), opened again whenever the interface closes it.
// Connects a flood's socket; a refused connection is counted and followed by
// a short pause before the caller tries again. True when connected.
asio::awaitable<bool> connect_or_pause(tcp::socket& s, tcp::endpoint gui, asio::steady_timer& pause,
                                       FloodTally& tally) {
    const auto as_tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await s.async_connect(gui, as_tuple);
    if (!ec) co_return true;
    ++tally.failed;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(as_tuple);
    co_return false;
}

asio::awaitable<void> idle_connection(tcp::endpoint gui, bool ws, FloodTally& tally) {
    const auto ex = co_await asio::this_coro::executor;
    const auto as_tuple = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer pause(ex);
    const std::string upgrade = upgrade_request(gui.port());
    for (;;) {
        tcp::socket s(ex);
        if (!co_await connect_or_pause(s, gui, pause, tally)) continue;
        if (ws) {
            auto [wec, n] = co_await asio::async_write(s, asio::buffer(upgrade), as_tuple);
            asio::streambuf head;
            if (!wec) std::tie(wec, n) = co_await asio::async_read_until(s, head, "\r\n\r\n", as_tuple);
            if (wec) {
                ++tally.dropped;  // closed before its upgrade was answered
                continue;
            }
        }
        ++tally.opened;
        std::array<uint8_t, 1> byte;
        auto [rec, n] = co_await s.async_read_some(asio::buffer(byte), as_tuple);
        (void)rec;
        (void)n;
        ++tally.dropped;  // closed by the interface: at once, a new one
    }
}

// One GET /api/whoami on a fresh connection, as a browser whose kept
// connection was closed makes one; throws when it is not answered 200.
asio::awaitable<void> ask_whoami(tcp::endpoint gui) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(std::chrono::seconds(10));
    co_await stream.async_connect(gui, asio::use_awaitable);
    http::request<http::empty_body> req{http::verb::get, "/api/whoami", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(gui.port()));
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    if (res.result_int() != 200) throw std::runtime_error("status " + std::to_string(res.result_int()));
}

// What a valid client saw while a flood ran: GET /api/whoami on a fresh
// connection every `interval_ms` for `seconds`, one at a time.
struct WhoamiProbe {
    uint64_t attempts = 0;
    std::vector<double> latency_us;  // of the answered ones
    std::string first_error;
    double elapsed = 0;  // seconds
};
WhoamiProbe probe_whoami(tcp::endpoint endpoint, double seconds, unsigned interval_ms) {
    WhoamiProbe probe;
    asio::io_context client_ioc;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    while (next < end) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(interval_ms);
        ++probe.attempts;
        const auto t0 = Clock::now();
        auto done = asio::co_spawn(client_ioc, ask_whoami(endpoint), asio::use_future);
        client_ioc.restart();
        client_ioc.run();
        try {
            done.get();
            probe.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } catch (const std::exception& e) {
            if (probe.first_error.empty()) probe.first_error = e.what();
        }
    }
    probe.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return probe;
}

void run_idle_flood(const Options& o) {
    const uint16_t port = free_port();
    const pid_t gui = start_gui(o.program, port);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

    // The flood needs a descriptor per connection on this side.
    if (!load::raise_descriptor_limit_for(o.idle)) die("descriptor limit too low for --idle");

    FloodTally flood;
    asio::io_context flood_ioc(2);
    for (unsigned i = 0; i < o.idle; ++i)
        asio::co_spawn(asio::make_strand(flood_ioc), idle_connection(endpoint, o.ws, flood), asio::detached);
    std::vector<std::thread> flooders;
    load::start_flood(flood_ioc, flood, o.idle, flooders);
    const uint64_t opened_at_start = flood.opened.load(), dropped_at_start = flood.dropped.load();

    const WhoamiProbe probe = probe_whoami(endpoint, o.seconds, o.interval_ms);
    const uint64_t opened = flood.opened.load() - opened_at_start, dropped = flood.dropped.load() - dropped_at_start;
    flood_ioc.stop();
    for (auto& t : flooders) t.join();
    load::kill_child(gui);

    std::printf("gui idle flood: %u idle %s reopened as they drop\n", o.idle,
                o.ws ? "WebSockets (no command)" : "connections");
    std::printf("  %llu opened to fill the interface; over %.1f s it closed %llu and %llu were opened again; "
                "%llu connects failed\n",
                static_cast<unsigned long long>(opened_at_start), probe.elapsed, static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(opened), static_cast<unsigned long long>(flood.failed.load()));
    std::printf("  valid client, GET /api/whoami on a fresh connection every %u ms: %zu of %llu answered (%.1f %%)%s%s\n",
                o.interval_ms, probe.latency_us.size(), static_cast<unsigned long long>(probe.attempts),
                probe.attempts ? 100.0 * static_cast<double>(probe.latency_us.size()) / static_cast<double>(probe.attempts)
                               : 0.0,
                probe.first_error.empty() ? "" : "; first error: ", probe.first_error.c_str());
    std::printf("  latency  p50 %8.0f us   p99 %8.0f us   max %8.0f us\n", percentile(probe.latency_us, 0.5),
                percentile(probe.latency_us, 0.99), percentile(probe.latency_us, 1.0));
}

// ---------------------------------------------------------------------------
// Concurrent uploads

// A relay that takes every deposit and has nothing to hand out: the
// interface's side of an upload costs what it costs, the relay nothing.
asio::awaitable<void> sink_connection(tcp::socket s) {
    try {
        for (;;) {
            const Frame f = co_await read_frame(s);
            const auto kind = static_cast<FrameKind>(f.kind);
            if (kind == FrameKind::Deposit)
                co_await write_frame(s, static_cast<uint8_t>(FrameKind::Deposited), {});
            else if (kind == FrameKind::Pull || kind == FrameKind::Peek)
                co_await write_frame(s, static_cast<uint8_t>(FrameKind::Blobs), encode_blob_list({}));
            else
                co_await write_frame(s, static_cast<uint8_t>(FrameKind::Rejected), as_bytes(std::string_view("unknown")));
        }
    } catch (const std::exception&) {
        // The client hung up after its reply.
    }
}

asio::awaitable<void> sink_relay(tcp::acceptor& acceptor) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(asio::make_strand(ex), sink_connection(std::move(s)), asio::detached);
    }
}

struct UploadTally {
    std::mutex mutex;
    std::map<unsigned, unsigned> statuses;
    std::string first_answer;
    std::vector<double> seconds;
};

asio::awaitable<void> upload(tcp::endpoint gui, const std::string& head, const std::string& body, UploadTally& tally) {
    const auto t0 = Clock::now();
    unsigned status = 0;
    std::string answer;
    try {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        stream.expires_after(std::chrono::seconds(600));
        co_await stream.async_connect(gui, asio::use_awaitable);
        const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
        co_await asio::async_write(stream, request, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        status = res.result_int();
        answer = res.body();
    } catch (const std::exception& e) {
        answer = e.what();
    }
    std::lock_guard lock(tally.mutex);
    ++tally.statuses[status];
    if (tally.first_answer.empty()) tally.first_answer = answer;
    tally.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
}

std::string proc_status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    return "?";
}

// A profile with a contact to send to, a relay played by this program that
// takes every deposit, and the interface, with the flood's descriptors.
struct UploadRig {
    asio::io_context relay_ioc{2};
    tcp::acceptor relay_acceptor{relay_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<std::thread> relay_threads;
    uint16_t port = 0;
    pid_t gui = -1;
    tcp::endpoint endpoint;

    UploadRig(const Options& o, unsigned connections) {
        Contact peer;
        random_bytes(peer.identity_key);
        peer.has_root = true;
        std::array<uint8_t, 32> root{};
        random_bytes(root);
        peer.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(root));
        ContactMap map;
        map.emplace("peer", std::move(peer));
        if (!save_contacts(map)) die("cannot write the contacts file");
        const std::string relay_addr = "127.0.0.1:" + std::to_string(relay_acceptor.local_endpoint().port());
        asio::co_spawn(relay_ioc, sink_relay(relay_acceptor), asio::detached);
        for (int i = 0; i < 2; ++i) relay_threads.emplace_back([this] { relay_ioc.run(); });
        port = free_port();
        gui = start_gui(o.program, port, {"VELMORA_RELAY=" + relay_addr, "VELMORA_RELAY_POW=0"});
        endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
        if (!load::raise_descriptor_limit_for(connections)) die("descriptor limit too low for the flood");
    }
    ~UploadRig() {
        load::kill_child(gui);
        relay_ioc.stop();
        for (auto& t : relay_threads) t.join();
    }

    // An upload frame of `bytes` of media to the contact.
    static std::string body(size_t bytes) {
        const std::string name = "peer", mime = "image/png";
        Bytes media(bytes);
        random_bytes(media);
        ByteWriter frame;
        frame.u16(static_cast<uint16_t>(name.size())).bytes(as_bytes(name)).u8(1);
        frame.u8(static_cast<uint8_t>(mime.size())).bytes(as_bytes(mime)).bytes(media);
        const Bytes frame_bytes = frame.take();
        return std::string(frame_bytes.begin(), frame_bytes.end());
    }
    std::string head(size_t length) const {
        return "POST /api/media/send HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    }
};

std::string statuses_text(const UploadTally& tally) {
    std::string statuses;
    for (const auto& [status, count] : tally.statuses)
        statuses += (statuses.empty() ? "" : ", ") + std::to_string(count) + " x " + std::to_string(status);
    return statuses;
}

void run_uploads(const Options& o) {
    UploadRig rig(o, o.idle);
    const std::string before = proc_status_field(rig.gui, "VmHWM");
    const std::string body = UploadRig::body(size_t{o.upload_mib} << 20);
    const std::string head = rig.head(body.size());

    // With --idle: the churn of idle connections, running all along.
    FloodTally flood;
    asio::io_context flood_ioc(2);
    std::vector<std::thread> flooders;
    if (o.idle > 0) {
        for (unsigned i = 0; i < o.idle; ++i)
            asio::co_spawn(asio::make_strand(flood_ioc), idle_connection(rig.endpoint, false, flood), asio::detached);
        load::start_flood(flood_ioc, flood, std::min<unsigned>(o.idle, 200), flooders);
    }
    const uint64_t dropped_at_start = flood.dropped.load();

    UploadTally tally;
    asio::io_context ioc(kClientThreads);
    const auto start = Clock::now();
    for (unsigned i = 0; i < o.uploads; ++i)
        asio::co_spawn(asio::make_strand(ioc), upload(rig.endpoint, head, body, tally), asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t churned = flood.dropped.load() - dropped_at_start;
    flood_ioc.stop();
    for (auto& t : flooders) t.join();
    const std::string peak = proc_status_field(rig.gui, "VmHWM"), now = proc_status_field(rig.gui, "VmRSS");

    std::printf("gui uploads: %u uploads of %u MiB at once to a relay that takes every deposit\n", o.uploads,
                o.upload_mib);
    if (o.idle > 0)
        std::printf("  beside %u idle connections opened again as they drop: %llu closed by the interface "
                    "meanwhile (%.0f/s)\n",
                    o.idle, static_cast<unsigned long long>(churned), static_cast<double>(churned) / elapsed);
    std::printf("  answers: %s in %.1f s (each %.1f s to %.1f s); first: %s\n", statuses_text(tally).c_str(), elapsed,
                percentile(tally.seconds, 0.0), percentile(tally.seconds, 1.0), tally.first_answer.c_str());
    std::printf("  interface memory: peak (VmHWM) %s, before the uploads %s, after them (VmRSS) %s\n",
                peak.c_str(), before.c_str(), now.c_str());
}

// ---------------------------------------------------------------------------
// Body flood

// One connection that declares a body of `length` to `target`, sends its
// first `send` bytes and then nothing, opened again when the interface
// closes it.
asio::awaitable<void> holding_connection(tcp::endpoint gui, std::string target, uint64_t length, uint64_t send,
                                         FloodTally& tally) {
    const auto ex = co_await asio::this_coro::executor;
    const auto as_tuple = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer pause(ex);
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gui.port()) +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string part(static_cast<size_t>(std::min(send, length)), 'a');
    for (;;) {
        tcp::socket s(ex);
        if (!co_await connect_or_pause(s, gui, pause, tally)) continue;
        const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(part)};
        auto [wec, wn] = co_await asio::async_write(s, request, as_tuple);
        ++tally.opened;
        if (!wec) {
            std::array<uint8_t, 4096> sink;
            for (;;) {
                auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), as_tuple);
                if (rec) break;  // an answer (503, 413) is read and dropped; the close ends it
            }
        }
        ++tally.dropped;
    }
}

void run_hold_flood(const Options& o) {
    const uint16_t port = free_port();
    const pid_t gui = start_gui(o.program, port);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (!load::raise_descriptor_limit_for(o.hold)) die("descriptor limit too low for --hold");
    const uint64_t length = o.hold_target == "/api/media/send" ? 16'843'010 : 2'097'152;
    const std::string before = proc_status_field(gui, "VmHWM");

    FloodTally flood;
    asio::io_context flood_ioc(2);
    for (unsigned i = 0; i < o.hold; ++i)
        asio::co_spawn(asio::make_strand(flood_ioc), holding_connection(endpoint, o.hold_target, length, o.hold_send, flood),
                       asio::detached);
    std::vector<std::thread> flooders;
    load::start_flood(flood_ioc, flood, o.hold, flooders);

    const WhoamiProbe probe = probe_whoami(endpoint, o.seconds, o.interval_ms);
    const std::string peak = proc_status_field(gui, "VmHWM"), now = proc_status_field(gui, "VmRSS");
    flood_ioc.stop();
    for (auto& t : flooders) t.join();
    load::kill_child(gui);
    std::printf("gui body flood: %u connections declaring %llu bytes to %s, sending %llu of them, for %.0f s\n", o.hold,
                static_cast<unsigned long long>(length), o.hold_target.c_str(),
                static_cast<unsigned long long>(std::min(o.hold_send, length)), o.seconds);
    std::printf("  %llu opened, %llu closed by the interface\n", static_cast<unsigned long long>(flood.opened.load()),
                static_cast<unsigned long long>(flood.dropped.load()));
    std::printf("  valid client, GET /api/whoami every %u ms: %llu of %llu answered\n", o.interval_ms,
                static_cast<unsigned long long>(probe.latency_us.size()),
                static_cast<unsigned long long>(probe.attempts));
    std::printf("  interface memory: peak (VmHWM) %s, at start %s, at the end (VmRSS) %s\n", peak.c_str(),
                before.c_str(), now.c_str());
}

// ---------------------------------------------------------------------------
// Live-session flood

// A WebSocket that sends `command` as its first message and then waits;
// true once the interface has answered the upgrade and sent a status.
asio::awaitable<bool> live_session(tcp::socket& s, tcp::endpoint gui, std::string command) {
    const auto as_tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await s.async_connect(gui, as_tuple);
    if (ec) co_return false;
    const std::string upgrade = upgrade_request(gui.port());
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(upgrade), as_tuple);
    asio::streambuf head;
    if (!wec) std::tie(wec, n) = co_await asio::async_read_until(s, head, "\r\n\r\n", as_tuple);
    if (wec) co_return false;
    // A masked text frame, with a zero mask.
    std::string frame{'\x81', static_cast<char>(0x80 | command.size()), 0, 0, 0, 0};
    frame += command;
    std::tie(wec, n) = co_await asio::async_write(s, asio::buffer(frame), as_tuple);
    if (wec) co_return false;
    std::array<uint8_t, 2> status;
    std::tie(wec, n) = co_await asio::async_read(s, asio::buffer(status), as_tuple);
    co_return !wec;
}

void run_ws_listen_flood(const Options& o) {
    const uint16_t port = free_port();
    const pid_t gui = start_gui(o.program, port);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (!load::raise_descriptor_limit_for(o.ws_listen)) die("descriptor limit too low for --ws-listen");
    asio::io_context ioc(2);
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    std::vector<std::future<bool>> started;
    for (unsigned i = 0; i < o.ws_listen; ++i) {
        sockets.push_back(std::make_unique<tcp::socket>(asio::make_strand(ioc)));
        started.push_back(asio::co_spawn(ioc, live_session(*sockets.back(), endpoint, "listen 127.0.0.1:0"),
                                         asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
    unsigned sessions = 0;
    for (auto& f : started) {
        if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready && f.get()) ++sessions;
    }
    unsigned attempts = 0, answered = 0;
    asio::io_context client_ioc;
    for (int i = 0; i < 10; ++i) {
        ++attempts;
        auto done = asio::co_spawn(client_ioc, ask_whoami(endpoint), asio::use_future);
        client_ioc.restart();
        client_ioc.run();
        try {
            done.get();
            ++answered;
        } catch (const std::exception&) {
        }
    }
    load::kill_child(gui);
    ioc.stop();
    for (auto& t : threads) t.join();
    std::printf("gui live-session flood: %u WebSockets each sending \"listen 127.0.0.1:0\"\n", o.ws_listen);
    std::printf("  %u were answered with a status; page requests on fresh connections: %u of %u answered\n", sessions,
                answered, attempts);
}

// ---------------------------------------------------------------------------
// Slow-upload hog

// Declares `length` and sends a byte a second until the interface closes it.
asio::awaitable<void> trickle(tcp::endpoint gui, std::string head) {
    const auto ex = co_await asio::this_coro::executor;
    const auto as_tuple = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer pause(ex);
    for (;;) {
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(gui, as_tuple);
        if (ec) co_return;
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(head), as_tuple);
        while (!wec) {
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(as_tuple);
            std::tie(wec, n) = co_await asio::async_write(s, asio::buffer("a", 1), as_tuple);
        }
    }
}

void run_slow_uploads(const Options& o) {
    UploadRig rig(o, o.slow_uploads);
    asio::io_context hog_ioc(2);
    const std::string hog_head = rig.head(16'843'010);
    for (unsigned i = 0; i < o.slow_uploads; ++i)
        asio::co_spawn(asio::make_strand(hog_ioc), trickle(rig.endpoint, hog_head), asio::detached);
    std::vector<std::thread> hogs;
    for (int i = 0; i < 2; ++i) hogs.emplace_back([&] { hog_ioc.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string body = UploadRig::body(size_t{1} << 20);
    std::printf("gui slow-upload hog: %u uploads declaring 16 MiB, sending a byte a second\n", o.slow_uploads);
    for (int i = 0; i < 3; ++i) {
        UploadTally tally;
        asio::io_context ioc;
        // A named object: the coroutine keeps a reference to it.
        const std::string head = rig.head(body.size());
        asio::co_spawn(ioc, upload(rig.endpoint, head, body, tally), asio::detached);
        ioc.run();
        std::printf("  real 1 MiB upload %d: %s in %.1f s; %s\n", i + 1, statuses_text(tally).c_str(),
                    percentile(tally.seconds, 1.0), tally.first_answer.c_str());
    }
    hog_ioc.stop();
    for (auto& t : hogs) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    char tmpl[] = "/tmp/velmora-gui-load.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot make a temporary directory");
    const std::filesystem::path dir = tmpl;
    std::filesystem::current_path(dir);
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("VELMORA_PROFILE");
    if (o.idle > 0 || o.uploads > 0 || o.hold > 0 || o.ws_listen > 0 || o.slow_uploads > 0) {
        if (o.uploads > 0)
            run_uploads(o);
        else if (o.hold > 0)
            run_hold_flood(o);
        else if (o.ws_listen > 0)
            run_ws_listen_flood(o);
        else if (o.slow_uploads > 0)
            run_slow_uploads(o);
        else
            run_idle_flood(o);
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir);
        return 0;
    }

    // The profile the interface will read: its device key and 100 contacts,
    // most of them with a root.
    ContactMap map;
    for (unsigned i = 0; i < o.contacts; ++i) {
        Contact c;
        c.identity_key.fill(static_cast<uint8_t>(i));
        c.identity_key[31] = static_cast<uint8_t>(i >> 8);
        c.verified = i % 3 == 0;
        c.has_root = i % 4 != 0;
        map.emplace("contact " + std::to_string(i), std::move(c));
    }
    if (!save_contacts(map)) die("cannot write the contacts file");

    const uint16_t port = free_port();
    const pid_t gui = start_gui(o.program, port);

    Tally tally;
    asio::io_context ioc(kClientThreads);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (unsigned i = 0; i < o.connections; ++i) asio::co_spawn(ioc, client(port, end, tally), asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    load::kill_child(gui);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);

    const auto& all = tally.latency_us;
    std::printf("gui load: GET /api/contacts with %u contacts (%zu-byte answer), %u keep-alive connections\n",
                o.contacts, tally.body_size, o.connections);
    std::printf("  %zu requests in %.2f s: %.0f requests/s, %llu errors%s%s\n", all.size(), elapsed,
                static_cast<double>(all.size()) / elapsed, static_cast<unsigned long long>(tally.errors),
                tally.errors ? " (first: " : "", tally.errors ? (tally.first_error + ")").c_str() : "");
    std::printf("  latency  p50 %8.0f us   p99 %8.0f us   max %8.0f us\n", percentile(all, 0.5),
                percentile(all, 0.99), percentile(all, 1.0));
    return 0;
}
