// The live-chat WebSocket of the browser interface, against a real server on
// 127.0.0.1 with a real WebSocket client: the page's commands and what is
// ignored, every status byte for byte, the refusals, dialling through a real
// relay (and refusing whoever answers with a key other than the contact's),
// listeners that end with their socket, and live chats with a second
// interface process and with a command-line `listen`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/connection_slots.hpp"
#include "base/error.hpp"
#include "base/framing.hpp"
#include "base/profile.hpp"
#include "chat/chat_session.hpp"
#include "chat/gui_chat.hpp"
#include "chat/handshake_driver.hpp"
#include "directory.hpp"
#include "gui/server.hpp"
#include "gui/ws_command.hpp"
#include "gui_client.hpp"
#include "gui_test_server.hpp"
#include "loopback_relay.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"

extern char** environ;

namespace velmora {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Generous bound for anything a test waits for; never a timing assertion.
constexpr auto kWait = std::chrono::seconds(30);

std::string sys(std::string_view body) { return "sys\n" + std::string(body); }

constexpr std::string_view kNoTor =
    "this build has no Tor support (rebuild velmora-demo with the anonymous transport enabled to use tor-listen "
    "and tor-connect)";
constexpr std::string_view kNoRelay = "set VELMORA_RELAY to a relay address to dial by identity";

std::string listening(std::string_view addr) {
    return sys("listening on " + std::string(addr) + " — share this address; waiting for a peer…");
}
std::string could_not_resolve(std::string_view name) {
    return sys("could not resolve '" + std::string(name) + "' (unknown contact, no pairwise root, or no record)");
}
std::string resolving(std::string_view name) {
    return sys("resolving '" + std::string(name) + "' by identity via the relay…");
}

// A port on 127.0.0.1 that nothing listens on (until someone takes it).
uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// Whether some socket listens on 127.0.0.1:port or on every interface at
// that port, as the kernel lists them; a probe connection would itself be
// taken for the one peer a listener accepts.
bool port_listening(uint16_t port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(wanted) &&
            (local.starts_with("0100007F") || local.starts_with("00000000")))
            return true;
    }
    return false;
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A page's WebSocket, driven step by step; every step is bounded.
class WsClient {
public:
    // Opens /ws; the handshake's HTTP status is kept (101 when upgraded).
    explicit WsClient(uint16_t port, std::optional<std::string> origin = std::nullopt) : ws_(ioc_) {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        if (run([&](auto done) {
                beast::get_lowest_layer(ws_).async_connect(
                    tcp::endpoint(asio::ip::address_v4::loopback(), port), done);
            }))
            throw std::runtime_error("cannot connect");
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (origin) req.set(http::field::origin, *origin);
        }));
        ws_.read_message_max(0);  // the server's limit is under test, not ours
        handshake_error_ = run([&](auto done) { ws_.async_handshake(response_, host, "/ws", done); });
    }

    bool upgraded() const { return !handshake_error_; }
    unsigned status() const { return response_.result_int(); }
    std::string header(std::string_view name) const { return std::string(response_[name]); }

    void send(std::string_view text, bool binary = false) {
        ws_.binary(binary);
        const auto ec = run([&](auto done) { ws_.async_write(asio::buffer(text), done); });
        if (ec) throw std::runtime_error("send: " + ec.message());
    }
    void ping() {
        const auto ec = run([&](auto done) { ws_.async_ping({}, done); });
        if (ec) throw std::runtime_error("ping: " + ec.message());
    }
    // The next message; absent once the server has closed the socket.
    std::optional<std::string> read() {
        buffer_.clear();
        if (run([&](auto done) { ws_.async_read(buffer_, done); })) return std::nullopt;
        return beast::buffers_to_string(buffer_.data());
    }
    // Every message until the server closes.
    std::vector<std::string> read_to_end() {
        std::vector<std::string> all;
        while (auto m = read()) all.push_back(std::move(*m));
        return all;
    }
    // The page goes away without a word.
    void drop() { beast::get_lowest_layer(ws_).close(); }

private:
    template <class Start>
    boost::system::error_code run(Start start) {
        bool finished = false;
        boost::system::error_code result;
        start([&](boost::system::error_code ec, auto&&...) {
            result = ec;
            finished = true;
        });
        ioc_.restart();
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!finished && ioc_.run_one_until(deadline) > 0) {
        }
        if (!finished) throw std::runtime_error("timed out");
        return result;
    }

    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type response_;
    boost::system::error_code handshake_error_;
    beast::flat_buffer buffer_;
};

// A port on 127.0.0.1 that nothing listens on yet, and its address.
struct LocalAddress {
    uint16_t port = free_port();
    std::string addr = "127.0.0.1:" + std::to_string(port);
};

// Has `page` listen at `at`: its status says so, then the port is bound.
::testing::AssertionResult starts_listening(WsClient& page, const LocalAddress& at) {
    page.send("listen " + at.addr);
    const auto status = page.read();
    if (status != listening(at.addr))
        return ::testing::AssertionFailure() << "status: " << status.value_or("(socket closed)");
    if (!eventually([&] { return port_listening(at.port); }))
        return ::testing::AssertionFailure() << "nothing listens on " << at.addr;
    return ::testing::AssertionSuccess();
}

// A peer inside the test that listens as the command-line `listen` does:
// accepts one connection, runs the initiator handshake with `identity`,
// then collects up to `texts` plaintexts and hangs up.
class TestListener {
public:
    TestListener(const Identity& identity, size_t texts)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        received_ = asio::co_spawn(ioc_, serve(identity, texts), asio::use_future);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TestListener() {
        ioc_.stop();
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // What the peer sent once connected, in order (empty: the opening message).
    std::vector<Bytes> received() {
        if (received_.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("listener timed out");
        return received_.get();
    }

private:
    asio::awaitable<std::vector<Bytes>> serve(const Identity& identity, size_t texts) {
        tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        std::vector<Bytes> out;
        EstablishedSession session;
        try {
            session = co_await run_initiator_handshake(socket, identity, " — test");
            while (out.size() < texts) {
                Frame frame = co_await read_frame(socket);
                auto message = parse_chat_ciphertext(frame.body);
                auto plaintext = ratchet_decrypt(session.ratchet, *message, as_bytes(kChatAssociatedData));
                out.push_back(plaintext.value_or(Bytes{0xEE}));
            }
        } catch (const std::exception&) {
            // The other side hung up.
        }
        co_return out;
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    const uint16_t port_ = acceptor_.local_endpoint().port();
    std::future<std::vector<Bytes>> received_;
    std::thread thread_;
};

// The program itself in a directory of its own (its own profile), its
// output in a file there, its standard input a pipe the test writes.
class ChildProcess {
public:
    ChildProcess(const std::string& dir, std::vector<std::string> args) : dir_(dir) {
        args.insert(args.begin(), VELMORA_DEMO_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Nothing of the test's surroundings: no relay, no strict mode, no
        // browser to open (xdg-open is not found).
        std::vector<std::string> env_text = {"PATH=" + dir + "/no-such-bin", "HOME=" + dir};
        if (const char* asan = ::getenv("ASAN_OPTIONS")) env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out_path = dir + "/out.txt";
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe between fork and exec.
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0) ::_exit(126);
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    ~ChildProcess() {
        close_stdin();
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- child output ---\n%s", output().c_str());
    }
    void write_stdin(std::string_view text) {
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to child");
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    std::string output() const {
        std::ifstream in(dir_ + "/out.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool wait_for_output(std::string_view needle) const {
        return eventually([&] { return output().find(needle) != std::string::npos; });
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// The interface's server on 127.0.0.1 in a fresh working directory, with no
// relay named and an easy proof of work for the relay tests.
class WsTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        start({});
    }
    void TearDown() override {
        stop();
        test::InTempDir::TearDown();
    }
    void start(GuiServerLimits limits) {
        server_.start(limits);
        port_ = server_.port();
    }
    void stop() { server_.stop(); }

    // A whole session: the page's messages, then everything the server
    // sends until it closes the socket.
    std::vector<std::string> session(const std::vector<std::string>& texts) {
        WsClient page(port_);
        EXPECT_TRUE(page.upgraded());
        for (const auto& t : texts) page.send(t);
        return page.read_to_end();
    }

    std::string own_fingerprint() { return fingerprint_groups(load_or_create_identity().public_key()); }

    uint16_t port_ = 0;
    test::EnvGuard profile_{"VELMORA_PROFILE", nullptr};
    test::EnvGuard relay_{"VELMORA_RELAY", nullptr};
    test::EnvGuard relay_key_{"VELMORA_RELAY_KEY", nullptr};
    test::EnvGuard relay_pow_{"VELMORA_RELAY_POW", "0"};
    test::EnvGuard strict_{"VELMORA_STRICT", nullptr};

private:
    test::GuiTestServer server_;
};

// ---------------------------------------------------------------------------
// The page's first message

TEST(WsCommand, OnlyTheExactTrimmedFormsAreCommands) {
    using K = WsCommand::Kind;
    struct Case {
        const char* text;
        std::optional<WsCommand> command;
    } cases[] = {
        {"listen", WsCommand{K::Listen, "0.0.0.0:9000"}},
        {" \t\r\n listen \xE3\x80\x80\xC2\x85", WsCommand{K::Listen, "0.0.0.0:9000"}},
        {"listen 127.0.0.1:9", WsCommand{K::Listen, "127.0.0.1:9"}},
        {"listen   [::1]:9  ", WsCommand{K::Listen, "[::1]:9"}},
        {"connect host:1", WsCommand{K::Connect, "host:1"}},
        {"connect \xC2\xA0h:1", WsCommand{K::Connect, "h:1"}},
        {"dial  bob smith ", WsCommand{K::Dial, "bob smith"}},
        {"dial a\nb", WsCommand{K::Dial, "a\nb"}},
        {"tor-listen", WsCommand{K::TorListen, ""}},
        {"\ntor-listen\n", WsCommand{K::TorListen, ""}},
        {"tor-connect x y", WsCommand{K::TorConnect, "x y"}},
        // Not commands: ignored by the session.
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"hello", std::nullopt},
        {"Dial bob", std::nullopt},
        {"LISTEN", std::nullopt},
        {"listenx", std::nullopt},
        {"listen\tx", std::nullopt},
        {"listen\xC2\xA0x", std::nullopt},
        {"connect", std::nullopt},
        {"connect   ", std::nullopt},
        {"dial", std::nullopt},
        {"tor-listen now", std::nullopt},
        {"tor-connect", std::nullopt},
        {"tor-connect\tx", std::nullopt},
        {"disconnect a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ws_command(c.text), c.command) << c.text;
}

// ---------------------------------------------------------------------------
// Commands, statuses and refusals

TEST_F(WsTest, IgnoredMessagesThenAConnectToAClosedPort) {
    const std::string closed = LocalAddress().addr;
    WsClient page(port_);
    ASSERT_TRUE(page.upgraded());
    page.send("hello");
    page.send("");
    page.send("connect " + closed, /*binary=*/true);
    page.ping();
    page.send("Dial bob");
    page.send("tor-listen now");
    page.send("connect");
    page.send("  connect " + closed + "\n");
    const auto messages = page.read_to_end();
    const std::string refused = io_error(asio::error::connection_refused).what();
    EXPECT_EQ(messages, (std::vector<std::string>{sys("connecting to " + closed + " …"),
                                                  sys("connect failed: " + refused)}));
}

TEST_F(WsTest, TheAnonymousTransportIsRefused) {
    for (const char* command : {"tor-listen", " tor-listen\n", "tor-connect abc.onion", "tor-connect  x y "})
        EXPECT_EQ(session({command}), std::vector<std::string>{sys(kNoTor)}) << command;
}

TEST_F(WsTest, DialNeedsARelay) {
    for (const char* relay : {static_cast<const char*>(nullptr), ""}) {
        test::EnvGuard env("VELMORA_RELAY", relay);
        EXPECT_EQ(session({"dial bob"}), std::vector<std::string>{sys(kNoRelay)});
    }
}

TEST_F(WsTest, ListenReportsItsAddressBeforeTheBindAndABindFailureAfterIt) {
    // The default address; if something else on this machine holds port
    // 9000, a listen-failed status follows, which is not what is tested here.
    {
        WsClient page(port_);
        page.send("  listen  ");
        EXPECT_EQ(page.read(), listening("0.0.0.0:9000"));
    }
    asio::io_context ioc;
    tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    const std::string in_use = io_error(asio::error::address_in_use).what();
    EXPECT_EQ(session({"listen " + addr}),
              (std::vector<std::string>{listening(addr), sys("listen failed: " + in_use)}));
}

TEST_F(WsTest, AListenerEndsWithItsSocket) {
    const LocalAddress at;
    {
        WsClient page(port_);
        ASSERT_TRUE(starts_listening(page, at));
        page.drop();
    }
    // Nobody ever connected, yet the port is released.
    EXPECT_TRUE(eventually([&] { return !port_listening(at.port); }));
}

// The page's socket is read all the time, so a page that leaves ends its
// session whatever it waits for: the listener closes, every descriptor is
// released, and a peer that comes later finds nobody. A page that queues
// more texts than the session holds before the chat is cut off.
TEST_F(WsTest, AListenerEndsWithItsSocketWhateverTheQueueHolds) {
    for (const bool page_leaves : {true, false}) {
        const uint64_t descriptors = open_descriptor_count();
        const LocalAddress at;
        {
            WsClient page(port_);
            ASSERT_TRUE(starts_listening(page, at));
            for (size_t i = 0; i < kGuiChannelCapacity + 10; ++i) page.send("text " + std::to_string(i));
            if (page_leaves)
                page.drop();
            else
                EXPECT_EQ(page.read_to_end(), std::vector<std::string>{});  // the session closes it
        }
        EXPECT_TRUE(eventually([&] { return !port_listening(at.port); })) << page_leaves;
        EXPECT_TRUE(eventually([&] { return open_descriptor_count() == descriptors; })) << page_leaves;
        asio::io_context ioc;
        tcp::socket late(ioc);
        boost::system::error_code ec;
        late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), at.port), ec);
        EXPECT_EQ(ec, asio::error::connection_refused);
    }
    EXPECT_TRUE(load_contacts().empty());
}

// A socket that sends no command within its time limit is closed: ignored
// texts and pings do not keep it.
TEST_F(WsTest, ASocketWithoutACommandIsClosedInTime) {
    GuiServerLimits limits;
    limits.ws_command_timeout = 200ms;
    start(limits);
    WsClient page(port_);
    ASSERT_TRUE(page.upgraded());
    page.send("hello");
    page.ping();
    EXPECT_EQ(page.read_to_end(), std::vector<std::string>{});
    // Once the command has come the limit no longer applies.
    WsClient listener(port_);
    const LocalAddress at;
    ASSERT_TRUE(starts_listening(listener, at));
    std::this_thread::sleep_for(500ms);  // well past the limit
    listener.ping();
    EXPECT_TRUE(port_listening(at.port));
}

// At the connection cap a socket that has not sent its command makes room
// like an idle connection; one that runs its command never does.
TEST_F(WsTest, AtTheCapASocketWithoutACommandMakesRoom) {
    GuiServerLimits limits;
    limits.max_connections = 2;
    // Far beyond the test's wait: only the cap can close a socket here.
    limits.ws_command_timeout = std::chrono::minutes(10);
    start(limits);
    const LocalAddress at;
    WsClient listening_page(port_);
    ASSERT_TRUE(starts_listening(listening_page, at));
    WsClient waiting_page(port_);
    ASSERT_TRUE(waiting_page.upgraded());
    // Full: each new socket closes the one that has waited longest.
    WsClient next(port_);
    ASSERT_TRUE(next.upgraded());
    EXPECT_EQ(waiting_page.read_to_end(), std::vector<std::string>{});
    WsClient last(port_);
    ASSERT_TRUE(last.upgraded());
    EXPECT_EQ(next.read_to_end(), std::vector<std::string>{});
    last.send("tor-listen");
    EXPECT_EQ(last.read_to_end(), std::vector<std::string>{sys(kNoTor)});
    EXPECT_TRUE(port_listening(at.port));
    listening_page.drop();
    EXPECT_TRUE(eventually([&] { return !port_listening(at.port); }));
}

// Live sessions hold their connections out of the cap's reach, so only so
// many run at once: one more listen, connect or dial is told why and closed,
// while the page's requests are still answered. A command that starts no
// session is answered as ever, and a place that ends is free again.
TEST_F(WsTest, LiveSessionsBeyondTheirCapAreRefusedAndRequestsStillAnswered) {
    GuiServerLimits limits;
    limits.max_connections = 6;
    limits.max_live_sessions = 2;
    start(limits);
    const LocalAddress first_at, second_at, third_at;
    WsClient first(port_), second(port_);
    ASSERT_TRUE(starts_listening(first, first_at));
    ASSERT_TRUE(starts_listening(second, second_at));
    const std::string full = sys("too many live sessions open (2); close one first");
    // A connect to a port where something listens would start a session too.
    for (const std::string& command :
         {"listen " + third_at.addr, "connect " + first_at.addr, std::string("dial alice"), std::string("listen")}) {
        EXPECT_EQ(session({command}), std::vector<std::string>{full}) << command;
    }
    EXPECT_FALSE(port_listening(third_at.port));
    EXPECT_EQ(session({"tor-listen"}), std::vector<std::string>{sys(kNoTor)});
    // The page's requests are answered meanwhile, on connections of their own.
    for (int i = 0; i < 8; ++i) {
        test::Client client(port_);
        EXPECT_EQ(client.send("GET", "/api/config").status, 200u);
    }
    // One ends: its place is free for the next.
    first.drop();
    ASSERT_TRUE(eventually([&] { return !port_listening(first_at.port); }));
    WsClient third(port_);
    EXPECT_TRUE(starts_listening(third, third_at));
}

// The cap never takes every connection: with a connection cap of 2 one live
// session runs, and requests are still answered beside it.
TEST_F(WsTest, LiveSessionsAlwaysLeaveAConnectionForRequests) {
    GuiServerLimits limits;
    limits.max_connections = 2;
    start(limits);
    const LocalAddress at, other;
    WsClient page(port_);
    ASSERT_TRUE(starts_listening(page, at));
    EXPECT_EQ(session({"listen " + other.addr}),
              std::vector<std::string>{sys("too many live sessions open (1); close one first")});
    test::Client client(port_);
    EXPECT_EQ(client.send("GET", "/api/config").status, 200u);
}

TEST_F(WsTest, AListenOutlastsTheHttpIdleLimitAndTheChatStartsWhenAPeerComes) {
    GuiServerLimits quick;
    quick.idle_timeout = 100ms;
    quick.header_timeout = 100ms;
    start(quick);
    const LocalAddress at;
    WsClient page(port_);
    ASSERT_TRUE(starts_listening(page, at));
    std::this_thread::sleep_for(500ms);  // well past the HTTP limits

    // A peer connecting as `connect` does.
    asio::io_context ioc;
    tcp::socket peer(ioc);
    peer.connect(tcp::endpoint(asio::ip::address_v4::loopback(), at.port));
    const std::string peer_at = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
    const Identity someone = generate_identity();
    auto handshake = asio::co_spawn(ioc, run_responder_handshake(peer, someone, ""), asio::use_future);
    ioc.run();
    EstablishedSession established = handshake.get();
    const std::string fp = fingerprint_groups(someone.public_key());
    EXPECT_EQ(page.read(), sys("✓ peer " + peer_at + " connected; verified " + fp));
    // Pinned under the peer's fingerprint.
    EXPECT_EQ(load_contacts().at(fp).identity_key, someone.public_key());
    peer.close();
    EXPECT_EQ(page.read(), sys("[peer disconnected]"));
    EXPECT_EQ(page.read(), std::nullopt);
}

TEST_F(WsTest, MessagesUpTo128KiBAreReadLargerOnesEndTheSession) {
    // Not a command, so ignored; then a command.
    EXPECT_EQ(session({std::string(128 * 1024, 'x'), "tor-listen"}), std::vector<std::string>{sys(kNoTor)});
    // Closed at once, where an ignored message would leave it waiting.
    EXPECT_EQ(session({std::string(128 * 1024 + 1, 'x')}), std::vector<std::string>{});
}

TEST_F(WsTest, UpgradesFromAnotherOriginAreRefusedBeforeAnything) {
    const LocalAddress at;
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    {
        WsClient foreign(port_, "http://evil.example");
        EXPECT_FALSE(foreign.upgraded());
        EXPECT_EQ(foreign.status(), 403u);
    }
    WsClient same(port_, "http://" + host);
    ASSERT_TRUE(same.upgraded());
    EXPECT_EQ(same.status(), 101u);
    // No other site may frame even the upgrade's answer.
    EXPECT_EQ(same.header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(same.header("X-Frame-Options"), "DENY");
    ASSERT_TRUE(starts_listening(same, at));
}

TEST_F(WsTest, RequestsThatAreNoUpgradeAreRefusedByTheWebSocketLayer) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        http::verb method;
        unsigned status;
    } cases[] = {
        {{}, http::verb::get, 400},
        {{{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, http::verb::get, 400},
        {{{"Connection", "upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "8"}},
         http::verb::get,
         426},
        {{{"Connection", "upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"}},
         http::verb::post,
         400},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        http::request<http::empty_body> req(c.method, "/ws", 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        for (const auto& [n, v] : c.headers) req.set(n, v);
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        stream.expires_after(kWait);
        http::read(stream, buffer, res);
        EXPECT_EQ(res.result_int(), c.status);
    }
}

// ---------------------------------------------------------------------------
// Dial through a relay

class WsDialTest : public WsTest {
protected:
    void SetUp() override {
        WsTest::SetUp();
        // The environment changes only while no server thread runs: setenv
        // racing a getenv on another thread is undefined.
        stop();
        relay_server_ = std::make_unique<test::LoopbackRelay>(0, dir() + "/relay.bin");
        relay_env_.emplace("VELMORA_RELAY", relay_server_->address().c_str());
        start({});
    }
    void TearDown() override {
        stop();
        relay_env_.reset();
        relay_server_.reset();
        WsTest::TearDown();
    }

    // Pins `name` with `key`, and a pairwise root unless it has none.
    static void pin(const std::string& name, const PublicKey& key, std::optional<uint8_t> root_fill) {
        update_contacts([&](ContactMap& map) {
            Contact c;
            c.identity_key = key;
            if (root_fill) {
                std::array<uint8_t, 32> root;
                root.fill(*root_fill);
                c.has_root = true;
                c.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(root));
            }
            map[name] = std::move(c);
            return true;
        });
    }
    // What `publisher` would deposit for the contact that shares the root.
    // Each publication takes a greater seq, so the latest is the one found.
    void publish(const Identity& publisher, uint8_t root_fill, std::vector<DirAddress> addresses) {
        std::array<uint8_t, 32> root;
        root.fill(root_fill);
        const uint64_t now = unix_now();
        const uint64_t seq = now + ++published_;
        auto sealed = seal_dir_record(root, publisher, seq, seq + 3600, addresses, now / 3600);
        ASSERT_TRUE(sealed.has_value());
        asio::io_context ioc;
        auto done = asio::co_spawn(
            ioc,
            deposit_blob(RelayEndpoint{relay_server_->address(), std::nullopt, 0}, sealed->locator, sealed->blob),
            asio::use_future);
        ioc.run();
        done.get();
    }

    std::unique_ptr<test::LoopbackRelay> relay_server_;
    std::optional<test::EnvGuard> relay_env_;
    uint64_t published_ = 0;
};

TEST_F(WsDialTest, ContactsThatCannotBeResolved) {
    const Identity dave = generate_identity();
    pin("noroot", generate_identity().public_key(), std::nullopt);
    pin("carol", generate_identity().public_key(), 0x11);
    pin("dave", dave.public_key(), 0x22);
    publish(dave, 0x22, {{DirAddressKind::Onion, "dave.onion"}});

    // Unknown or rootless: answered without asking the relay.
    for (const char* name : {"nobody", "noroot"})
        EXPECT_EQ(session({std::string("dial ") + name}),
                  (std::vector<std::string>{resolving(name), could_not_resolve(name)}));
    EXPECT_EQ(relay_server_->peeks.load(), 0u);
    // Nothing published: this hour's and the last hour's locations asked.
    EXPECT_EQ(session({" dial carol "}), (std::vector<std::string>{resolving("carol"), could_not_resolve("carol")}));
    EXPECT_EQ(relay_server_->peeks.load(), 2u);
    EXPECT_EQ(session({"dial dave"}),
              (std::vector<std::string>{resolving("dave"),
                                        sys("resolved 'dave', but no usable address for this build")}));

    relay_server_->stop();
    const auto down = session({"dial carol"});
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0], resolving("carol"));
    EXPECT_TRUE(down[1].starts_with(sys("resolve failed: "))) << down[1];
    EXPECT_GT(down[1].size(), sys("resolve failed: ").size());
}

TEST_F(WsDialTest, DialReachesThePinnedPeerAndRefusesAnyOther) {
    const Identity alice = generate_identity();
    pin("alice", alice.public_key(), 0x33);
    for (const bool impostor : {false, true}) {
        SCOPED_TRACE(impostor ? "impostor" : "alice");
        const Identity mallory = generate_identity();
        // The opening message and the text the page sent early.
        TestListener peer(impostor ? mallory : alice, 2);
        publish(alice, 0x33, {{DirAddressKind::Onion, "alice.onion"}, {DirAddressKind::Direct, peer.address()}});

        WsClient page(port_);
        page.send("dial alice");
        page.send("sent before the chat");  // waits for the chat
        const std::string addr = peer.address();
        EXPECT_EQ(page.read(), resolving("alice"));
        EXPECT_EQ(page.read(), sys("resolved 'alice' → connect " + addr));
        EXPECT_EQ(page.read(), sys("connecting to " + addr + " …"));
        if (impostor) {
            EXPECT_EQ(page.read(), sys("handshake failed: 'alice' did not answer at " + addr + ": the peer's identity " +
                                       fingerprint_groups(mallory.public_key()) + " is not the pinned " +
                                       fingerprint_groups(alice.public_key()) + "; refusing the session"));
            EXPECT_EQ(page.read(), std::nullopt);
            // Nothing was sent to the impostor, and it is pinned nowhere.
            EXPECT_EQ(peer.received(), std::vector<Bytes>{});
            EXPECT_EQ(load_contacts().count(addr), 0u);
            continue;
        }
        EXPECT_EQ(page.read(), sys("✓ connected; verified peer " + fingerprint_groups(alice.public_key())));
        EXPECT_EQ(peer.received(), (std::vector<Bytes>{Bytes{}, text_plaintext("sent before the chat")}));
        // The peer hung up after two messages.
        EXPECT_EQ(page.read(), sys("[peer disconnected]"));
        EXPECT_EQ(page.read(), std::nullopt);
        // Filed under the dialled contact: no second name for her.
        EXPECT_EQ(load_contacts().count(addr), 0u);
        EXPECT_EQ(load_contacts().size(), 1u);
        const History history = load_history(history_path("alice"));
        ASSERT_EQ(history.entries.size(), 1u);
        EXPECT_EQ(history.entries[0].text, "sent before the chat");
    }
}

// One person, one contact: a peer whose key is pinned already is filed under
// that name with its stored root, whatever address it was reached at; an
// address whose name holds someone else files a new peer under its
// fingerprint, never into that other person's history.
TEST_F(WsTest, ConnectFilesUnderTheContactThatHoldsThePeersKey) {
    const Identity alice = generate_identity(), stranger = generate_identity();
    TestListener known(alice, 2), unknown(stranger, 2);
    const PublicKey other_key = generate_identity().public_key();
    std::array<uint8_t, 32> root;
    root.fill(0x33);
    update_contacts([&](ContactMap& map) {
        Contact c;
        c.identity_key = alice.public_key();
        c.has_root = true;
        c.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(root));
        map["alice"] = c;
        Contact someone;
        someone.identity_key = other_key;
        map[unknown.address()] = someone;
        return true;
    });
    const struct {
        TestListener& peer;
        const Identity& who;
        std::string filed_under;
    } cases[] = {
        {known, alice, "alice"},
        {unknown, stranger, fingerprint_groups(stranger.public_key())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filed_under);
        WsClient page(port_);
        page.send("connect " + c.peer.address());
        page.send("hello");
        EXPECT_EQ(page.read(), sys("connecting to " + c.peer.address() + " …"));
        EXPECT_EQ(page.read(), sys("✓ connected; verified peer " + fingerprint_groups(c.who.public_key())));
        EXPECT_EQ(c.peer.received(), (std::vector<Bytes>{Bytes{}, text_plaintext("hello")}));
        EXPECT_EQ(page.read(), sys("[peer disconnected]"));
        EXPECT_EQ(page.read(), std::nullopt);
        const History history = load_history(history_path(c.filed_under));
        ASSERT_EQ(history.entries.size(), 1u);
        EXPECT_EQ(history.entries[0].text, "hello");
    }
    const ContactMap contacts = load_contacts();
    ASSERT_EQ(contacts.size(), 3u);
    EXPECT_EQ(contacts.count(known.address()), 0u);
    EXPECT_EQ(contacts.at("alice").pairwise_root.array(), root);  // the stored root stays
    EXPECT_EQ(contacts.at(unknown.address()).identity_key, other_key);
    EXPECT_FALSE(std::filesystem::exists(history_path(unknown.address())));
}

// ---------------------------------------------------------------------------
// Live chats with other programs

TEST_F(WsTest, LiveChatBetweenTwoInterfaces) {
    test::TempDir other_dir;
    const uint16_t other_port = free_port();
    ChildProcess other(other_dir.path, {"gui", "127.0.0.1:" + std::to_string(other_port)});
    ASSERT_TRUE(other.wait_for_output("velmora GUI ready"));

    const LocalAddress chat;
    const std::string& addr = chat.addr;
    WsClient listener(other_port);
    ASSERT_TRUE(starts_listening(listener, chat));

    WsClient connector(port_);
    connector.send("connect " + addr);
    EXPECT_EQ(connector.read(), sys("connecting to " + addr + " …"));
    const auto connected = connector.read();
    ASSERT_TRUE(connected.has_value());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*connected, m, std::regex("sys\n✓ connected; verified peer ([0-9a-f]{4}( [0-9a-f]{4}){3})")))
        << *connected;
    const std::string other_fp = m[1];
    const auto accepted = listener.read();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(std::regex_match(*accepted, std::regex("sys\n✓ peer 127\\.0\\.0\\.1:[0-9]+ connected; verified " +
                                                       own_fingerprint())))
        << *accepted;

    connector.send("hello");
    EXPECT_EQ(listener.read(), "peer\nhello");
    listener.send("hi back");
    EXPECT_EQ(connector.read(), "peer\nhi back");
    listener.drop();
    EXPECT_EQ(connector.read(), sys("[peer disconnected]"));
    EXPECT_EQ(connector.read(), std::nullopt);

    EXPECT_EQ(fingerprint_groups(load_contacts().at(addr).identity_key), other_fp);
    const History history = load_history(history_path(addr));
    ASSERT_EQ(history.entries.size(), 2u);
    EXPECT_EQ(history.entries[0].text, "hello");
    EXPECT_FALSE(history.entries[0].from_peer);
    EXPECT_EQ(history.entries[1].text, "hi back");
    EXPECT_TRUE(history.entries[1].from_peer);
    // The other interface's terminal shows the session banner of a page's chat.
    EXPECT_NE(other.output().find("post-quantum session established ✓ (X25519 + ML-KEM-768 — direct (GUI))\n"),
              std::string::npos);
}

TEST_F(WsTest, LiveChatWithACommandLineListener) {
    test::TempDir other_dir;
    const std::string addr = LocalAddress().addr;
    ChildProcess cli(other_dir.path, {"listen", addr});
    ASSERT_TRUE(cli.wait_for_output("listening on " + addr));

    WsClient page(port_);
    page.send("connect " + addr);
    EXPECT_EQ(page.read(), sys("connecting to " + addr + " …"));
    const auto connected = page.read();
    ASSERT_TRUE(connected.has_value());
    EXPECT_TRUE(connected->starts_with(sys("✓ connected; verified peer "))) << *connected;

    page.send("hello from the page");
    ASSERT_TRUE(cli.wait_for_output("peer> hello from the page\n"));
    cli.write_stdin("hi from the terminal\n");
    EXPECT_EQ(page.read(), "peer\nhi from the terminal");
    // The terminal's input ends: its chat ends, and so does the page's.
    cli.close_stdin();
    EXPECT_EQ(page.read(), sys("[peer disconnected]"));
    EXPECT_EQ(page.read(), std::nullopt);
    EXPECT_TRUE(cli.wait_for_output("--- waiting for the next peer"));
}

}  // namespace
}  // namespace velmora
