// Relay requests and media as a user waits for them, each against what this
// machine could do, in one run:
//
//   1. one relay request's proof of work at 20 bits, against
//      2^20 / (cores x one core's tries per second);
//   2. a 12 MiB video through /api/media/send at 20 bits, and the poll that
//      receives it, against 256 chunks x that ideal;
//   3. a text through /api/offline/send with prekeys on the relay, against
//      that ideal;
//   4. the same upload at 0 bits (the relay's own cost), against writing
//      12 MiB once to a file in the relay's folder and syncing it, with the
//      bytes the relay wrote for it.
//
// Two browser-interface processes (profiles alice and bob, pinned to each
// other with one pairwise root) and a real relay with its snapshot on disk
// under --dir, all children of this tool.
//
//   velmora-relay-speed [--program PATH] [--dir DIR] [--texts N] [--pow-samples N] [--keep]
//
// --texts is at most 10: bob publishes 10 prekeys an hour, and each text
// must carry one. PATH defaults to the velmora-demo built beside this program; DIR to /tmp
// (the folder must be on the disk to measure, not tmpfs). --keep leaves the
// profiles and the logs of the relays and interfaces under DIR.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "load_tool.hpp"
#include "relay/pow_search.hpp"
#include "relay/relay_client.hpp"
#include "relay_store.hpp"
#include "stores/stores.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kBits = 20;
constexpr size_t kVideoSize = 12 * 1024 * 1024;
constexpr size_t kVideoChunks = 256;  // 48 KiB of media per chunk

struct Options {
    std::string program;
    std::string dir = "/tmp";
    unsigned texts = 5;
    unsigned pow_samples = 128;
    bool keep = false;
};

// The children running, ended with the tool whatever way it ends.
std::vector<pid_t> g_children;

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "relay-speed: %s\n", msg.c_str());
    for (const pid_t pid : g_children) ::kill(pid, SIGKILL);
    std::exit(1);
}

Options parse_options(int argc, char** argv) {
    Options o;
    o.program = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "demo" / "velmora-demo").string();
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--keep") {
            o.keep = true;
            --i;
            continue;
        }
        if (i + 1 == argc) die("missing value for " + flag);
        const std::string value = argv[i + 1];
        if (flag == "--program")
            o.program = value;
        else if (flag == "--dir")
            o.dir = value;
        else if (flag == "--texts")
            o.texts = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--pow-samples")
            o.pow_samples = static_cast<unsigned>(std::stoul(value));
        else
            die("unknown option " + flag);
    }
    if (o.texts == 0 || o.pow_samples == 0) die("--texts and --pow-samples must be positive");
    // Bob publishes one batch of prekeys an hour; each text takes one.
    if (o.texts > 10) die("--texts: at most 10, the prekeys bob publishes in an hour");
    return o;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) { return load::percentile(std::move(v), 0.5); }

// ---------------------------------------------------------------------------
// Proof of work

// One core's tries per second: single-threaded searches at 20 bits, every
// counter tried one hash.
double one_core_tries_per_second(unsigned samples) {
    QueueId q{};
    uint64_t tries = 0;
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < samples; ++i) {
        store_be64(q.data(), i + 1);
        const auto r = relay_build_request(RelayOp::Take, std::nullopt, q, unix_now(), {}, kBits);
        if (!r) die("no counter found");
        tries += r->pow + 1;
    }
    return static_cast<double>(tries) / seconds_since(t0);
}

// Tries per second of `threads` threads searching side by side, each over a
// range of its own that holds no solution: what the machine gives a search
// on every core as it is loaded now, against which the ideal is measured.
double side_by_side_tries_per_second(unsigned threads) {
    const std::array<uint8_t, kPowPreimageSize> preimage{};
    const Sha256CounterHash h({as_bytes("velmora/v1/pow"), preimage});
    constexpr uint64_t kEach = uint64_t{1} << 23;
    const auto t0 = Clock::now();
    std::vector<std::thread> running;
    for (unsigned i = 0; i < threads; ++i)
        running.emplace_back([&h, i] { (void)h.first_with_leading_zeros(256, i * kEach, i * kEach + kEach - 1); });
    for (auto& t : running) t.join();
    return static_cast<double>(threads * kEach) / seconds_since(t0);
}

// Mean seconds of one request's proof of work as the program's clients make
// it: drafted, its counter searched on every core, completed.
double program_pow_seconds(unsigned samples) {
    double seconds = 0;
    run_command_runtime([&]() -> asio::awaitable<void> {
        QueueId q{};
        const auto t0 = Clock::now();
        for (unsigned i = 0; i < samples; ++i) {
            store_be64(q.data(), 1'000'000 + i);
            const RelayRequestDraft draft = relay_draft_request(RelayOp::Take, q, unix_now(), {});
            const auto pow = co_await search_pow(draft.pow_hash(), kBits);
            if (!pow) die("no counter found");
            (void)relay_complete_request(draft, std::nullopt, *pow);
        }
        seconds = seconds_since(t0) / samples;
    });
    return seconds;
}

// ---------------------------------------------------------------------------
// Processes

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::map<std::string, std::string>& env, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_text = load::environment_without(
        [](const std::string& v) { return v.starts_with("PATH=") || v.starts_with("VELMORA_"); },
        {"PATH=/nonexistent"});  // no browser opener
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start " + program + ": " + std::strerror(rc));
    g_children.push_back(pid);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    load::kill_child(pid);
    std::erase(g_children, pid);
}

// Runs f in a child process in directory dir as profile `profile` (the
// device key is cached per process); what f returns comes back as text.
std::string in_profile(const fs::path& dir, const std::string& profile, const std::function<std::string()>& f) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        fs::current_path(dir);
        ::setenv("VELMORA_PROFILE", profile.c_str(), 1);
        const std::string out = f();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("setting up profile " + profile + " failed");
    return out;
}

// Reads one counter of /proc/<pid>/io.
uint64_t proc_io(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value)
        if (name == field + ":") return value;
    return 0;
}

// ---------------------------------------------------------------------------
// HTTP

struct Reply {
    unsigned status = 0;
    std::string body;
};

Reply post(uint16_t port, const std::string& target, const std::string& body) {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/octet-stream");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser);
    return Reply{parser.get().result_int(), parser.get().body()};
}

void wait_ready(uint16_t port, pid_t pid, const std::string& what) {
    if (const std::string why = load::wait_until_listening(port, pid, what); !why.empty()) die(why);
}

std::string upload_frame(const std::string& contact, const std::string& mime, const std::string& media) {
    std::string f;
    f.push_back(static_cast<char>(contact.size() >> 8));
    f.push_back(static_cast<char>(contact.size() & 0xff));
    f += contact;
    f.push_back(1);  // force: never asks for the page's consent
    f.push_back(static_cast<char>(mime.size()));
    f += mime;
    f += media;
    return f;
}

// A relay and the two interfaces at one difficulty.
struct Setup {
    fs::path root;  // the profiles' directories a and b
    fs::path relay_dir;
    uint8_t bits = 0;
    pid_t relay = 0, alice = 0, bob = 0;
    uint16_t relay_port = 0, alice_port = 0, bob_port = 0;

    void start(const std::string& program) {
        fs::create_directories(relay_dir);
        relay_port = load::free_port();
        const std::string relay_addr = "127.0.0.1:" + std::to_string(relay_port);
        relay = spawn(program, {"relay", relay_addr}, relay_dir.string(),
                      {{"VELMORA_RELAY_POW", std::to_string(bits)},
                       {"VELMORA_RELAY_DATA", (relay_dir / "relay-store.bin").string()}},
                      (relay_dir / "relay.log").string());
        wait_ready(relay_port, relay, "the relay");
        const std::map<std::string, std::string> env{{"VELMORA_RELAY", relay_addr},
                                                     {"VELMORA_RELAY_POW", std::to_string(bits)}};
        alice_port = load::free_port();
        auto a_env = env;
        a_env["VELMORA_PROFILE"] = "alice";
        alice = spawn(program, {"gui", "127.0.0.1:" + std::to_string(alice_port)}, (root / "a").string(), a_env,
                      (root / "a" / ("gui-" + std::to_string(bits) + ".log")).string());
        bob_port = load::free_port();
        auto b_env = env;
        b_env["VELMORA_PROFILE"] = "bob";
        bob = spawn(program, {"gui", "127.0.0.1:" + std::to_string(bob_port)}, (root / "b").string(), b_env,
                    (root / "b" / ("gui-" + std::to_string(bits) + ".log")).string());
        wait_ready(alice_port, alice, "alice's interface");
        wait_ready(bob_port, bob, "bob's interface");
    }
    void stop_all() {
        stop(alice);
        stop(bob);
        stop(relay);
        alice = bob = relay = 0;
    }
};

Reply must(const Reply& r, const std::string& what) {
    if (r.status != 200 || r.body.find("\"error\"") != std::string::npos)
        die(what + " failed: " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r;
}

// Seconds to write n bytes once to a new file in dir and sync it.
double write_and_sync_seconds(const fs::path& dir, size_t n) {
    const std::string data(n, 'w');
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
        const fs::path p = dir / ("write-test-" + std::to_string(i));
        const auto t0 = Clock::now();
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) die("cannot write in " + dir.string());
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, data.data() + done, n - done);
            if (w <= 0) die("write failed");
            done += static_cast<size_t>(w);
        }
        if (::fsync(fd) != 0) die("fsync failed");
        ::close(fd);
        t.push_back(seconds_since(t0));
        fs::remove(p);
    }
    return median(t);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::path(o.dir) / "velmora-relay-speed.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a directory under " + o.dir);
    const fs::path root = tmpl;
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");

    // Two profiles, contacts of each other through one pairwise root.
    const std::string alice_key = in_profile(root / "a", "alice", [] { return to_hex(load_or_create_identity().public_key()); });
    const std::string bob_key = in_profile(root / "b", "bob", [] { return to_hex(load_or_create_identity().public_key()); });
    std::array<uint8_t, 32> pair_root;
    random_bytes(pair_root);
    const auto pin = [&](const fs::path& dir, const std::string& profile, const std::string& name,
                         const std::string& key_hex) {
        in_profile(dir, profile, [&] {
            const Bytes key = *from_hex(key_hex);
            tofu_pin_contact(name, std::span<const uint8_t, 32>(key.data(), 32), pair_root);
            return std::string();
        });
    };
    pin(root / "a", "alice", "bob", bob_key);
    pin(root / "b", "bob", "alice", alice_key);

    const unsigned cores = static_cast<unsigned>(std::max(1u, std::thread::hardware_concurrency()));
    std::string load_before = read_text("/proc/loadavg");

    // 1. Proof of work.
    const double rate = one_core_tries_per_second(std::max(8u, o.pow_samples / 4));
    const double ideal = static_cast<double>(uint64_t{1} << kBits) / (cores * rate);
    const double pow_s = program_pow_seconds(o.pow_samples);
    const double together = side_by_side_tries_per_second(cores);

    std::string video(kVideoSize, '\0');
    for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string frame = upload_frame("bob", "video/mp4", video);

    // 2 and 3 at 20 bits.
    Setup hard{root, root / "relay20", kBits};
    hard.start(o.program);
    must(post(hard.bob_port, "/api/offline/poll", ""), "bob's first poll");  // publishes prekeys
    std::vector<double> texts;
    for (unsigned i = 0; i < o.texts; ++i) {
        const auto t0 = Clock::now();
        const Reply sent = must(post(hard.alice_port, "/api/offline/send", "bob\n0\nhello " + std::to_string(i)), "a text");
        // Each with one of bob's prekeys: a "need_pcs" answer is no send.
        if (sent.body.find("\"delivered\":1") == std::string::npos) die("text " + std::to_string(i) + ": " + sent.body);
        texts.push_back(seconds_since(t0));
    }
    auto t0 = Clock::now();
    must(post(hard.alice_port, "/api/media/send", frame), "the upload");
    const double upload_s = seconds_since(t0);
    t0 = Clock::now();
    const Reply polled = must(post(hard.bob_port, "/api/offline/poll", ""), "the receiving poll");
    const double receive_s = seconds_since(t0);
    if (polled.body.find("\\u0002") == std::string::npos) die("the poll did not receive the video: " + polled.body);
    hard.stop_all();

    // 4 at 0 bits: a fresh relay, whose writes are counted from its start.
    Setup free{root, root / "relay0", 0};
    free.start(o.program);
    must(post(free.bob_port, "/api/offline/poll", ""), "bob's first poll at 0 bits");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the relay's first sweep has written
    const uint64_t wchar0 = proc_io(free.relay, "wchar"), disk0 = proc_io(free.relay, "write_bytes");
    t0 = Clock::now();
    must(post(free.alice_port, "/api/media/send", frame), "the upload at 0 bits");
    const double upload0_s = seconds_since(t0);
    const uint64_t wchar = proc_io(free.relay, "wchar") - wchar0, disk = proc_io(free.relay, "write_bytes") - disk0;
    free.stop_all();
    const double write_s = write_and_sync_seconds(free.relay_dir, kVideoSize);
    const std::string load_after = read_text("/proc/loadavg");
    if (o.keep)
        std::printf("kept %s (logs of the relays and interfaces)\n", root.c_str());
    else
        fs::remove_all(root);

    const double text_med = median(texts);
    const double text_max = *std::max_element(texts.begin(), texts.end());
    std::printf("relay speed: %u cores, load before %s", cores, load_before.c_str());
    std::printf("  one core: %.1f M tries/s; ideal all-core proof of work at %u bits: %.2f ms\n", rate / 1e6, kBits,
                ideal * 1e3);
    std::printf("  all %u cores searching side by side: %.1f M tries/s (%.1f x one core)\n", cores,
                together / 1e6, together / rate);
    std::printf("  1. one request's proof of work:  %8.2f ms    ratio %6.2f  (goal <= 1.3; %.2f to the measured rate)\n",
                pow_s * 1e3, pow_s / ideal, pow_s / (static_cast<double>(uint64_t{1} << kBits) / together));
    const double measured = static_cast<double>(uint64_t{1} << kBits) / together;
    std::printf("  2. 12 MiB video upload:          %8.0f ms    ratio %6.2f  (goal <= 2.0; %.2f to the measured rate)\n",
                upload_s * 1e3, upload_s / (kVideoChunks * ideal), upload_s / (kVideoChunks * measured));
    std::printf("     receiving poll:               %8.0f ms    ratio %6.2f  (goal <= 2.0; %.2f to the measured rate)\n",
                receive_s * 1e3, receive_s / (kVideoChunks * ideal), receive_s / (kVideoChunks * measured));
    std::printf("  3. text send (median of %u):     %8.1f ms    ratio %6.1f  (goal <= 8; %.1f to the measured rate; max %.1f ms)\n",
                o.texts, text_med * 1e3, text_med / ideal, text_med / measured, text_max * 1e3);
    std::printf("  4. upload at 0 bits:             %8.0f ms    ratio %6.1f  (goal <= 20)\n", upload0_s * 1e3,
                upload0_s / write_s);
    std::printf("     12 MiB write + fsync:         %8.1f ms\n", write_s * 1e3);
    std::printf("     relay wrote %.1f MB (write calls), %.1f MB (to storage)\n", static_cast<double>(wchar) / 1e6,
                static_cast<double>(disk) / 1e6);
    std::printf("  load after %s", load_after.c_str());
    return 0;
}
