// Load on a real browser-interface process: GET /api/contacts of a profile
// with 100 contacts, from many keep-alive connections on 127.0.0.1, for a
// fixed time. Prints requests per second and latency percentiles.
//
//   velmora-gui-load [--program PATH] [--connections N] [--seconds S] [--contacts N]
//
// PATH defaults to the velmora-demo built beside this program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/profile.hpp"
#include "load_tool.hpp"
#include "stores/stores.hpp"

extern char** environ;

namespace {

using namespace velmora;
namespace asio = boost::asio;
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
};

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "gui-load: %s\n", msg.c_str());
    std::exit(1);
}

Options parse_options(int argc, char** argv) {
    Options o;
    o.program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "demo" / "velmora-demo").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--program")
            o.program = value;
        else if (flag == "--connections")
            o.connections = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--seconds")
            o.seconds = std::stod(value);
        else if (flag == "--contacts")
            o.contacts = static_cast<unsigned>(std::stoul(value));
        else
            die("unknown option " + flag);
    }
    if (o.connections == 0) die("--connections must be positive");
    return o;
}

// The interface as a child process in the current directory, its output
// discarded and no browser opener on its PATH.
pid_t spawn_gui(const std::string& program, const std::string& address) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (!v.starts_with("PATH=") && !v.starts_with("VELMORA_PROFILE=")) env_text.push_back(v);
    }
    env_text.push_back("PATH=/nonexistent");
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string word = "gui", addr = address, prog = program;
    char* argv[] = {prog.data(), word.data(), addr.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

void wait_until_listening(uint16_t port, pid_t child) {
    if (const std::string why = load::wait_until_listening(port, child, "the interface"); !why.empty()) die(why);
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

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    char tmpl[] = "/tmp/velmora-gui-load.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot make a temporary directory");
    const std::filesystem::path dir = tmpl;
    std::filesystem::current_path(dir);
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("VELMORA_PROFILE");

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
    const pid_t gui = spawn_gui(o.program, "127.0.0.1:" + std::to_string(port));
    wait_until_listening(port, gui);

    Tally tally;
    asio::io_context ioc(kClientThreads);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (unsigned i = 0; i < o.connections; ++i) asio::co_spawn(ioc, client(port, end, tally), asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    ::kill(gui, SIGKILL);
    int status = 0;
    ::waitpid(gui, &status, 0);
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
