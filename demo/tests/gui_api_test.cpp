// The browser interface's relay routes against a real server, a real HTTP
// client and a relay with the real request handling, all on 127.0.0.1: the
// QR route's texts and size rule, invite creation (and a store that cannot
// keep its secret), a friend request accepted once through the interface,
// offline send with the need_pcs answer and a forced send, the poll, media
// upload checks, a photo round trip, an upload that fails half way, media ids
// that try to leave the media files, and a server that keeps answering while
// an upload works. Two profiles ("alice", "bob") share one working directory;
// each request runs as the profile VELMORA_PROFILE names at that moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/framing.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "crypto.hpp"
#include "derive.hpp"
#include "gui/api_invite.hpp"
#include "gui/api_media.hpp"
#include "gui/api_offline.hpp"
#include "gui/qr_svg.hpp"
#include "gui/server.hpp"
#include "gui_client.hpp"
#include "gui_test_server.hpp"
#include "invites/invite_client.hpp"
#include "loopback_relay.hpp"
#include "media.hpp"
#include "relay/side_by_side.hpp"
#include "offline/invite_answers.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::Reply;

std::string text_of(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The upload frame as the page builds it.
std::string upload_frame(std::string_view contact, uint8_t force, std::string_view mime, std::string_view media) {
    std::string f;
    f.push_back(static_cast<char>(contact.size() >> 8));
    f.push_back(static_cast<char>(contact.size() & 0xFF));
    f += contact;
    f.push_back(static_cast<char>(force));
    f.push_back(static_cast<char>(mime.size()));
    f += mime;
    f += media;
    return f;
}

// The text value of "key" in a flat JSON answer whose values hold no escapes.
std::string json_text(const std::string& body, const std::string& key) {
    const std::string mark = "\"" + key + "\":\"";
    const size_t at = body.find(mark);
    if (at == std::string::npos) return {};
    const size_t from = at + mark.size();
    return body.substr(from, body.find('"', from) - from);
}

std::string fingerprint_of(const PublicKey& key) { return fingerprint_groups(key); }

size_t media_files(const std::string& profile) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("."))
        if (e.path().filename().string().starts_with("velmora-" + profile + "-media-")) ++n;
    return n;
}

// A relay that takes the first `accepted` deposits and refuses every later
// one, as a relay does whose store filled up half way through an upload.
class RefusingRelay {
public:
    explicit RefusingRelay(size_t accepted)
        : accepted_(accepted), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~RefusingRelay() {
        asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            ioc_.stop();
        });
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::atomic<size_t> deposits{0};

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            const Frame frame = co_await read_frame(socket);
            if (frame.kind != static_cast<uint8_t>(FrameKind::Deposit)) co_return;
            if (deposits++ < accepted_)
                co_await write_frame(socket, static_cast<uint8_t>(FrameKind::Deposited), ByteView{});
            else
                co_await write_frame(socket, static_cast<uint8_t>(FrameKind::Rejected), as_bytes("Stale"));
        } catch (const std::exception&) {
        }
    }

    size_t accepted_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    const uint16_t port_ = acceptor_.local_endpoint().port();
    std::thread thread_;
};

class GuiApiTest : public test::InTempDir {
protected:
    test::EnvGuard pow_{"VELMORA_RELAY_POW", "0"};
    test::EnvGuard key_{"VELMORA_RELAY_KEY", nullptr};
    test::EnvGuard profile_{"VELMORA_PROFILE", "alice"};
    std::unique_ptr<test::LoopbackRelay> relay;
    std::optional<test::EnvGuard> relay_env_;
    PublicKey alice{}, bob{};
    Secret<32> root;

    void SetUp() override {
        InTempDir::SetUp();
        relay = std::make_unique<test::LoopbackRelay>(0, dir() + "/relay.bin");
        relay_env_.emplace("VELMORA_RELAY", relay->address().c_str());
        start_server(2);
    }
    void TearDown() override {
        // Every request of a test has been answered: no task of the work
        // pool still refers to the server.
        stop_server();
        relay_env_.reset();
        relay.reset();
        InTempDir::TearDown();
    }

    void start_server(size_t threads) {
        server_.start({}, static_cast<int>(threads));
        port_ = server_.port();
    }
    void stop_server() { server_.stop(); }

    static void as(const char* profile) { ::setenv("VELMORA_PROFILE", profile, 1); }

    // alice and bob pinned to each other with one pairwise root.
    void pin_pair() {
        random_bytes(root.span());
        as("alice");
        alice = load_or_create_identity().public_key();
        as("bob");
        bob = load_or_create_identity().public_key();
        ::testing::internal::CaptureStdout();
        as("alice");
        tofu_pin_contact("bob", bob, root);
        as("bob");
        tofu_pin_contact("alice", alice, root);
        ::testing::internal::GetCapturedStdout();
        as("alice");
    }

    Reply get(std::string_view target) { return Client(port_).send("GET", target); }
    Reply post(std::string_view target, std::string body) { return Client(port_).send("POST", target, std::move(body)); }

    uint16_t port_ = 0;

private:
    test::GuiTestServer server_;
};

// ---------------------------------------------------------------------------
// QR codes

TEST(QrDataParam, FirstDPieceDecides) {
    const struct {
        const char* query;
        std::optional<std::string> value;
    } cases[] = {
        {"", std::nullopt},
        {"x=1", std::nullopt},
        {"d", std::nullopt},
        {"d=", std::nullopt},
        {"D=00", std::nullopt},
        {"d=0g", std::nullopt},
        {"d=00 ", std::nullopt},
        {"d=%30", std::nullopt},  // not percent-decoded
        {"d=00", "00"},
        {"d=aBcDeF09", "aBcDeF09"},
        {"a=1&d=ff", "ff"},
        {"&&d=ff", "ff"},
        {"d=ff&d=zz", "ff"},
        {"d=zz&d=ff", std::nullopt},  // the first d= decides, even when invalid
        {"dd=ff&d=00", "00"},
    };
    for (const auto& c : cases) {
        const auto got = qr_data_param(c.query);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value) << c.query;
    }
    EXPECT_TRUE(qr_data_param("d=" + std::string(kMaxQrDataSize, 'f')));
    EXPECT_FALSE(qr_data_param("d=" + std::string(kMaxQrDataSize + 1, 'f')));
}

TEST_F(GuiApiTest, QrRouteTextsAndSizeRule) {
    for (const std::string& target : std::vector<std::string>{
             "/api/invite/qr", "/api/invite/qr?d=", "/api/invite/qr?x=00", "/api/invite/qr?d=00g",
             "/api/invite/qr?d=zz&d=00", "/api/invite/qr?d=" + std::string(8193, 'a')}) {
        const Reply r = get(target);
        EXPECT_EQ(r.status, 400u) << target;
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << target;
        EXPECT_EQ(r.body, "bad qr data") << target;
    }
    // Valid hex, but more than any symbol holds at level L.
    const Reply too_long = get("/api/invite/qr?d=" + std::string(8192, 'a'));
    EXPECT_EQ(too_long.status, 400u);
    EXPECT_EQ(too_long.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(too_long.body, "could not encode QR");

    const std::string invite = json_text(post("/api/invite/create", "").body, "invite");
    ASSERT_EQ(invite.size(), 2688u);
    const Reply svg = get("/api/invite/qr?x=1&d=" + invite);
    ASSERT_EQ(svg.status, 200u);
    EXPECT_EQ(svg.content_type, "image/svg+xml");
    // The side is the smallest multiple of (modules + 8) at or above 260.
    const size_t w = svg.body.find("width=\"");
    ASSERT_NE(w, std::string::npos);
    const int side = std::stoi(svg.body.substr(w + 7));
    const size_t h = svg.body.find("h", svg.body.find(" d=\"M"));
    const int unit = std::stoi(svg.body.substr(h + 1));
    ASSERT_GT(unit, 0);
    ASSERT_EQ(side % unit, 0);
    const int modules = side / unit - 8;
    EXPECT_EQ((modules - 17) % 4, 0) << modules;
    EXPECT_GE(side, 260);
    EXPECT_LT(side - (modules + 8), 260);

    // The text is encoded as it stands: upper case is another symbol.
    std::string upper = invite;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(get("/api/invite/qr?d=" + upper).body, svg.body);
    const Reply head = Client(port_).send("HEAD", "/api/invite/qr?d=" + invite);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.content_length, std::to_string(svg.body.size()));
}

// ---------------------------------------------------------------------------
// Invites

TEST_F(GuiApiTest, InviteCreateAnswersAFreshInviteWhateverTheBody) {
    const Reply first = post("/api/invite/create", "ignored\nbody");
    const Reply second = post("/api/invite/create", "");
    for (const Reply& r : {first, second}) {
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.content_type, "application/json");
        const std::string invite = json_text(r.body, "invite");
        EXPECT_EQ(r.body, "{\"invite\":\"" + invite + "\"}");
        EXPECT_EQ(invite.size(), 2688u);
        EXPECT_EQ(invite.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(first.body, second.body);
    EXPECT_EQ(load_invites().size(), 2u);
}

// An invite whose secret could not be kept could never be accepted: the
// page must not show it.
TEST_F(GuiApiTest, InviteCreateIs500WhenTheStoreCannotBeWritten) {
    ASSERT_EQ(get("/api/whoami").status, 200u);  // identity and device key exist
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024;  // below one sealed invite secret
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Reply r = post("/api/invite/create", "");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"error":"cannot write invites store velmora-alice-invites.bin"})");
    EXPECT_FALSE(fs::exists(profile_file("invites")));
}

TEST_F(GuiApiTest, InviteAndRotationRefusals) {
    const struct {
        const char* target;
        std::string body;
        std::string error;
    } cases[] = {
        {"/api/invite/request", "", "need relay, invite and name"},
        {"/api/invite/request", relay->address() + "\nabc", "need relay, invite and name"},
        {"/api/invite/request", relay->address() + "\n" + std::string(2687, 'a') + "g\nalice", "invite is not valid hex"},
        {"/api/invite/request", relay->address() + "\n \n alice", "malformed invite"},
        {"/api/invite/accept", " \n\t", "need a relay address"},
        {"/api/rotate", "\n \n", "need a relay address"},
        {"/api/rotate/check", "", "need a relay address"},
    };
    for (const auto& c : cases) {
        const Reply r = post(c.target, c.body);
        EXPECT_EQ(r.status, 400u) << c.target;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}") << c.target;
    }
    EXPECT_EQ(post("/api/invite/accept", relay->address()).body, R"({"accepted":[]})");
    EXPECT_EQ(relay->deposits, 0u);
}

// An invite makes one contact: the page asks for friend requests every 8
// seconds and the command may run too, yet the first request is completed
// once, the invite is spent, and a later answer to it is never completed.
TEST_F(GuiApiTest, FriendRequestIsAcceptedOnceThroughTheInterface) {
    ::testing::internal::CaptureStdout();  // the pinning lines
    as("alice");
    const std::string invite = json_text(post("/api/invite/create", "").body, "invite");
    const std::string alice_fp = fingerprint_of(load_or_create_identity().public_key());
    as("bob");
    const Reply requested = post("/api/invite/request", " " + relay->address() + " \n " + invite + " \n alice \n");
    ASSERT_EQ(requested.status, 200u) << requested.body;
    const std::string sas = json_text(requested.body, "sas");
    EXPECT_EQ(requested.body, "{\"peer\":\"" + alice_fp + "\",\"sas\":\"" + sas + "\"}");
    const std::string bob_fp = fingerprint_of(load_or_create_identity().public_key());

    as("alice");
    const size_t before = relay->deposits;
    const Reply accepted = post("/api/invite/accept", relay->address() + "\n");
    EXPECT_EQ(accepted.body, "{\"accepted\":[{\"name\":\"" + bob_fp + "\",\"sas\":\"" + sas + "\"}]}");
    EXPECT_EQ(relay->deposits, before + 1);
    EXPECT_TRUE(load_invites().empty());
    // Again, by the page or by hand: the invite is spent.
    EXPECT_EQ(post("/api/invite/accept", relay->address()).body, R"({"accepted":[]})");
    AcceptedInvites by_hand;
    run_command_runtime([&]() -> asio::awaitable<void> { by_hand = co_await invite_accept_pending(relay->address()); });
    EXPECT_TRUE(by_hand.accepted.empty());
    EXPECT_TRUE(by_hand.refused.empty());
    EXPECT_EQ(relay->deposits, before + 1);
    ::testing::internal::GetCapturedStdout();

    // Both list each other, with the same safety emoji.
    EXPECT_NE(get("/api/contacts").body.find("{\"name\":\"" + bob_fp + "\",\"fp\":\"" + bob_fp + "\""),
              std::string::npos);
    EXPECT_EQ(json_text(post("/api/sas", bob_fp).body, "sas"), sas);
    as("bob");
    EXPECT_NE(get("/api/contacts").body.find("{\"name\":\"alice\",\"fp\":\"" + alice_fp + "\",\"verified\":false,\"ready\":true}"),
              std::string::npos);
    EXPECT_EQ(json_text(post("/api/sas", "alice").body, "sas"), sas);
    // Bob's poll reads the acceptance: his answer is settled, nothing to say.
    EXPECT_EQ(post("/api/offline/poll", "").body, R"({"messages":[]})");
    EXPECT_TRUE(load_invite_answers().empty());
}

// Bob answers first and wins; Carol answers the same invite later. Alice
// completes Bob's request only: Carol is not pinned and nothing is deposited
// for her. Carol's next poll says once that she lost, and her offline sends
// to Alice then fail with that text. Bob and Alice reach each other.
TEST_F(GuiApiTest, SecondRequesterOfAUsedInviteIsNotPinnedAndLearnsItOnce) {
    ::testing::internal::CaptureStdout();
    as("alice");
    const std::string invite = json_text(post("/api/invite/create", "").body, "invite");
    alice = load_or_create_identity().public_key();
    const std::string body = relay->address() + "\n" + invite + "\nalice";
    as("bob");
    ASSERT_EQ(post("/api/invite/request", body).status, 200u);
    bob = load_or_create_identity().public_key();
    as("carol");
    ASSERT_EQ(post("/api/invite/request", body).status, 200u);
    const PublicKey carol = load_or_create_identity().public_key();
    // Carol pinned Alice once the relay had her request.
    EXPECT_EQ(load_contacts().at("alice").identity_key, alice);

    as("alice");
    const size_t before = relay->deposits;
    const Reply accepted = post("/api/invite/accept", relay->address());
    EXPECT_NE(accepted.body.find("\"name\":\"" + fingerprint_of(bob) + "\""), std::string::npos) << accepted.body;
    EXPECT_EQ(relay->deposits, before + 1);  // Bob's acceptance, nothing for Carol
    EXPECT_EQ(post("/api/invite/accept", relay->address()).body, R"({"accepted":[]})");
    EXPECT_EQ(relay->deposits, before + 1);
    ASSERT_EQ(load_contacts().size(), 1u);
    EXPECT_FALSE(contact_name_for_key(load_contacts(), carol).has_value());

    const std::string lost = "'alice' accepted another answer to this invite — ask them for a new one";
    as("carol");
    EXPECT_EQ(post("/api/offline/poll", "").body, "{\"messages\":[],\"warnings\":[\"" + lost + "\"]}");
    EXPECT_EQ(post("/api/offline/poll", "").body, R"({"messages":[]})");  // said once
    const Reply refused = post("/api/offline/send", "alice\n1\nhello?");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "{\"error\":\"" + lost + "\"}");
    // Still listed, without a root that no one shares.
    EXPECT_NE(get("/api/contacts").body.find("{\"name\":\"alice\",\"fp\":\"" + fingerprint_of(alice) +
                                             "\",\"verified\":false,\"ready\":false}"),
              std::string::npos);

    // The winner's contact works both ways.
    as("bob");
    EXPECT_EQ(post("/api/offline/poll", "").body, R"({"messages":[]})");
    const std::string to_alice = json_text(post("/api/offline/send", "alice\n1\nhi alice").body, "id");
    ASSERT_FALSE(to_alice.empty());
    as("alice");
    EXPECT_EQ(post("/api/offline/poll", "").body, "{\"messages\":[{\"contact\":\"" + fingerprint_of(bob) +
                                                      "\",\"id\":\"" + to_alice + "\",\"text\":\"hi alice\"}]}");
    const std::string to_bob = json_text(post("/api/offline/send", fingerprint_of(bob) + "\n0\nhi bob").body, "id");
    ASSERT_FALSE(to_bob.empty());
    as("bob");
    EXPECT_EQ(post("/api/offline/poll", "").body,
              "{\"messages\":[{\"contact\":\"alice\",\"id\":\"" + to_bob + "\",\"text\":\"hi bob\"}]}");
    ::testing::internal::GetCapturedStdout();
}

// The request goes out once and is pinned only when the relay has it: a
// refused deposit pins nothing, and the next try sends the very bytes kept,
// so both sides end with the root of that one request.
TEST_F(GuiApiTest, ARequestIsPinnedOnlyOnceDepositedAndSentAgainUnchanged) {
    ::testing::internal::CaptureStdout();
    as("alice");
    const std::string invite = json_text(post("/api/invite/create", "").body, "invite");
    as("bob");
    {
        RefusingRelay refusing(0);
        const Reply r = post("/api/invite/request", refusing.address() + "\n" + invite + "\nalice");
        EXPECT_EQ(r.body, R"({"error":"relay rejected the deposit: Stale"})");
        EXPECT_EQ(refusing.deposits, 1u);
    }
    EXPECT_TRUE(load_contacts().empty());
    ASSERT_EQ(load_invite_answers().size(), 1u);
    const Bytes kept = load_invite_answers()[0].blob;
    EXPECT_EQ(load_invite_answers()[0].state, InviteAnswerState::Unsent);

    const Reply sent = post("/api/invite/request", relay->address() + "\n" + invite + "\nalice");
    ASSERT_EQ(sent.status, 200u) << sent.body;
    EXPECT_EQ(load_invite_answers()[0].state, InviteAnswerState::Sent);
    const auto token = load_invite_answers()[0].token;
    std::vector<Bytes> waiting;
    run_command_runtime([&]() -> asio::awaitable<void> {
        waiting =
            co_await peek_blobs(RelayEndpoint{relay->address(), std::nullopt, 0}, invite_request_location(token));
    });
    EXPECT_EQ(waiting, std::vector<Bytes>{kept});

    as("alice");
    const Reply accepted = post("/api/invite/accept", relay->address());
    EXPECT_EQ(json_text(accepted.body, "sas"), json_text(sent.body, "sas"));
    // Bob runs it again: accepted meanwhile, so nothing goes out again.
    as("bob");
    const size_t deposits = relay->deposits;
    EXPECT_EQ(post("/api/invite/request", relay->address() + "\n" + invite + "\nalice").body, sent.body);
    EXPECT_EQ(relay->deposits, deposits);
    EXPECT_TRUE(load_invite_answers().empty());
    ::testing::internal::GetCapturedStdout();
}

// A name that holds someone else is refused before anything is kept or sent;
// a creator pinned already keeps its name and root, on both sides.
TEST_F(GuiApiTest, RequestNamesFollowThePinsThatExist) {
    pin_pair();
    ::testing::internal::CaptureStdout();
    // Carol, whom Bob does not know, invites him; he names her "alice".
    as("carol");
    const std::string from_carol = json_text(post("/api/invite/create", "").body, "invite");
    as("bob");
    const Reply taken = post("/api/invite/request", relay->address() + "\n" + from_carol + "\nalice");
    EXPECT_EQ(taken.status, 400u);
    EXPECT_EQ(taken.body,
              R"({"error":"'alice' is pinned to another identity — choose another name; no friend request was sent"})");
    EXPECT_EQ(relay->deposits, 0u);
    EXPECT_FALSE(fs::exists(invite_answers_path()));
    EXPECT_EQ(load_contacts().size(), 1u);

    // Alice is "alice" here already: a new invite of hers keeps that name;
    // its new root is what both hold once she accepts (Bob moves over when
    // he learns of the acceptance), and the safety number says so.
    as("alice");
    const std::string invite = json_text(post("/api/invite/create", "").body, "invite");
    as("bob");
    const Reply known = post("/api/invite/request", relay->address() + "\n" + invite + "\nAl");
    const std::string sas = json_text(known.body, "sas");
    EXPECT_NE(sas, safety_emoji(root.span()));
    EXPECT_EQ(load_contacts().count("Al"), 0u);
    EXPECT_EQ(load_contacts().at("alice").pairwise_root, root);
    as("alice");
    EXPECT_EQ(post("/api/invite/accept", relay->address()).body,
              "{\"accepted\":[{\"name\":\"bob\",\"sas\":\"" + sas + "\"}]}");
    EXPECT_EQ(load_contacts().size(), 1u);
    EXPECT_EQ(safety_emoji(load_contacts().at("bob").pairwise_root.span()), sas);
    EXPECT_FALSE(load_contacts().at("bob").verified);
    ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Offline messages

TEST(OfflineSendBody, Fields) {
    const struct {
        const char* body;
        std::string contact;
        bool force;
        std::optional<std::string> text;
    } cases[] = {
        {"bob\n0\nhi", "bob", false, "hi"},
        {" bob \n 1 \n  two\nlines  ", "bob", true, "  two\nlines  "},
        {"bob\n1\n", "bob", true, ""},
        {"bob\n01\nhi", "bob", false, "hi"},
        {"bob\nyes\nhi", "bob", false, "hi"},
        {"bob\ntrue\nhi", "bob", false, "hi"},
        {"bob\n1", "bob", true, std::nullopt},
        {"bob", "bob", false, std::nullopt},
        {"  \n1\nhi", "", true, "hi"},
        {"a\nb\n0\nhi", "a", false, "0\nhi"},
    };
    for (const auto& c : cases) {
        const OfflineSendFields f = parse_offline_send_body(c.body);
        EXPECT_EQ(f.contact, c.contact) << c.body;
        EXPECT_EQ(f.force, c.force) << c.body;
        EXPECT_EQ(f.text ? std::optional<std::string>(std::string(*f.text)) : std::nullopt, c.text) << c.body;
    }
}

TEST_F(GuiApiTest, OfflineSendNeedsARelayAContactAndAMessage) {
    pin_pair();
    {
        test::EnvGuard unset("VELMORA_RELAY", nullptr);
        EXPECT_EQ(post("/api/offline/send", "x").body, R"({"error":"no relay configured"})");
        EXPECT_EQ(post("/api/offline/poll", "").body, R"({"error":"no relay configured"})");
    }
    {
        test::EnvGuard empty("VELMORA_RELAY", "");
        EXPECT_EQ(post("/api/offline/send", "bob\n1\nhi").body, R"({"error":"no relay configured"})");
    }
    for (const char* body : {"bob", "bob\n1", "bob\n1\n", "  \n1\nhi"})
        EXPECT_EQ(post("/api/offline/send", body).body, R"({"error":"need a contact and a message"})") << body;
    EXPECT_EQ(post("/api/offline/send", "carol\n1\nhi").body, R"({"error":"unknown contact 'carol'"})");
    EXPECT_EQ(relay->deposits + relay->pulls, 0u);
    EXPECT_TRUE(load_history_view("bob").empty());
}

TEST_F(GuiApiTest, OfflineSendAsksBeforeGoingWithoutAPrekeyAndThePollShowsTheMessage) {
    pin_pair();
    // bob has published no prekeys yet.
    for (const char* flag : {"0", "01", "true"}) {
        const Reply r = post("/api/offline/send", std::string("bob\n") + flag + "\nhi");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"need_pcs":true,"contact":"bob"})") << flag;
    }
    EXPECT_TRUE(load_history_view("bob").empty());

    const Reply forced = post("/api/offline/send", " bob \n 1 \n  two\nlines  ");
    ASSERT_EQ(forced.status, 200u) << forced.body;
    const std::string id = json_text(forced.body, "id");
    EXPECT_EQ(forced.body, "{\"id\":\"" + id + "\",\"delivered\":1}");
    ASSERT_EQ(load_history_view("bob").size(), 1u);
    EXPECT_EQ(load_history_view("bob")[0].text, "  two\nlines  ");
    EXPECT_TRUE(load_history_view("bob")[0].from_me);

    as("bob");
    EXPECT_EQ(post("/api/offline/poll", "").body,
              "{\"messages\":[{\"contact\":\"alice\",\"id\":\"" + id + "\",\"text\":\"  two\\nlines  \"}]}");
    EXPECT_EQ(post("/api/offline/poll", "").body, R"({"messages":[]})");

    // That poll published bob's prekeys: a normal send now goes.
    as("alice");
    const Reply normal = post("/api/offline/send", "bob\n0\nwith a prekey");
    EXPECT_EQ(json_text(normal.body, "id").empty(), false) << normal.body;
    EXPECT_NE(normal.body.find("\"delivered\":1}"), std::string::npos) << normal.body;
}

// ---------------------------------------------------------------------------
// Media

TEST(MediaUploadFrame, Parsing) {
    const std::string valid = upload_frame("bob", 1, "image/png", "PNG");
    {
        const auto parsed = parse_media_upload_frame(as_bytes(valid));
        ASSERT_TRUE(std::holds_alternative<MediaUploadFrame>(parsed));
        const auto& f = std::get<MediaUploadFrame>(parsed);
        EXPECT_EQ(f.contact, "bob");
        EXPECT_TRUE(f.force);
        EXPECT_EQ(f.mime, "image/png");
        EXPECT_EQ(text_of(f.media), "PNG");
        // The media is a view of the body, not a copy.
        EXPECT_EQ(f.media.data(), reinterpret_cast<const uint8_t*>(valid.data()) + valid.size() - 3);
    }
    const struct {
        const char* name;
        std::string body;
        std::optional<UploadFrameError> error;
        bool force = false;
    } cases[] = {
        {"empty body", "", UploadFrameError::Malformed},
        {"one byte", std::string(1, '\0'), UploadFrameError::Malformed},
        {"name past the end", std::string("\0\x05" "bob", 5), UploadFrameError::Malformed},
        {"nothing after the name", std::string("\0\x03" "bob", 5), UploadFrameError::Malformed},
        {"no type length", std::string("\0\x03" "bob\x01", 6), UploadFrameError::Malformed},
        {"type past the end", std::string("\0\x03" "bob\x01\x0a" "image/p", 13), UploadFrameError::Malformed},
        {"name not UTF-8", upload_frame("b\xFF", 1, "image/png", "x"), UploadFrameError::Malformed},
        {"type not UTF-8", upload_frame("bob", 1, "image/\xC3", "x"), UploadFrameError::Malformed},
        {"ends after the type", upload_frame("bob", 1, "image/png", ""), UploadFrameError::Empty},
        {"empty name and type", upload_frame("", 0, "", "x"), std::nullopt},
        {"force 2 is no force", upload_frame("bob", 2, "image/png", "x"), std::nullopt, false},
        {"force 0", upload_frame("bob", 0, "image/png", "x"), std::nullopt, false},
        {"force 1", upload_frame("bob", 1, "image/png", "x"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_media_upload_frame(as_bytes(c.body));
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<UploadFrameError>(parsed)) << c.name;
            EXPECT_EQ(std::get<UploadFrameError>(parsed), *c.error) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<MediaUploadFrame>(parsed)) << c.name;
            EXPECT_EQ(std::get<MediaUploadFrame>(parsed).force, c.force) << c.name;
        }
    }
}

TEST(MediaIdSegment, PercentDecoding) {
    const struct {
        const char* segment;
        std::optional<std::string> id;
    } cases[] = {
        {"1700000000-1", "1700000000-1"},
        {"1700000000-1%7E2", "1700000000-1~2"},
        {"%2e%2e%2fx", "../x"},
        {"a%2Fb", "a/b"},
        {"a%2fb", "a/b"},
        {"%C3%A9", "\xC3\xA9"},
        {"100%", "100%"},        // a '%' without two hex digits stays
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"a+b", "a+b"},          // '+' is no space in a path
        {"%00", std::string(1, '\0')},
        {"%FF", std::nullopt},   // not UTF-8
        {"%C3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_segment(c.segment), c.id) << c.segment;
}

// Size, type and contact are all checked before the first chunk leaves.
TEST_F(GuiApiTest, UploadIsCheckedWholeBeforeAnythingIsDeposited) {
    pin_pair();
    update_contacts([](ContactMap& map) {
        Contact carol;  // pinned, but no root shared yet
        carol.identity_key.fill(0x33);
        map["carol"] = carol;
        return true;
    });
    const std::string max(kMaxUploadMediaSize, 'm');
    struct Case {
        std::string body;
        std::string error;
    };
    std::vector<Case> cases = {
        {"", "malformed media request"},
        {"\x01", "malformed media request"},
        {std::string("\0\x09" "bob", 5), "malformed media request"},
        {upload_frame("bob", 1, "image/png", ""), "empty media"},
        {upload_frame("bob", 1, "image/png", max + "m"), "media too large (max 16 MB)"},
        {upload_frame("bob", 1, "image/PNG", "x"), "unsupported media type 'image/PNG' (images/MP4/WebM only)"},
        {upload_frame("bob", 1, "image/png ", "x"), "unsupported media type 'image/png ' (images/MP4/WebM only)"},
        {upload_frame("bob", 1, "image/svg+xml", "x"), "unsupported media type 'image/svg+xml' (images/MP4/WebM only)"},
        {upload_frame("bob", 1, "text/html", "x"), "unsupported media type 'text/html' (images/MP4/WebM only)"},
        {upload_frame("carol", 1, "image/png", "x"), "no pairwise root for 'carol' yet — connect once first"},
        {upload_frame("", 1, "image/png", "x"), "unknown contact ''"},
        // At the limit the size passes; the unknown name stops it.
        {upload_frame("nobody", 1, "video/mp4", max), "unknown contact 'nobody'"},
    };
    for (const char* type : {"image/png", "image/gif", "image/jpeg", "image/webp", "video/mp4", "video/webm"})
        cases.push_back({upload_frame("nobody", 1, type, "x"), "unknown contact 'nobody'"});
    for (const auto& c : cases) {
        const Reply r = post("/api/media/send", c.body);
        EXPECT_EQ(r.status, 400u) << c.error;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}");
    }
    EXPECT_EQ(relay->deposits, 0u);
    {
        test::EnvGuard unset("VELMORA_RELAY", nullptr);
        EXPECT_EQ(post("/api/media/send", "").body, R"({"error":"no relay configured"})");
    }
    EXPECT_EQ(media_files("alice"), 0u);
}

TEST_F(GuiApiTest, PhotoRoundTrip) {
    pin_pair();
    // Ten chunks, sent and fetched several at a time, and put back together
    // in order on both sides.
    std::string photo = "\x89PNG\r\n";
    for (size_t i = 0; photo.size() < 9 * kMediaChunkSize + 1000; ++i) photo.push_back(static_cast<char>(i * 7));

    // Without a prekey and without force (a force byte of 2 is none): the
    // page is asked; nothing is recorded locally.
    const Reply asked = post("/api/media/send", upload_frame("bob", 2, "image/png", photo));
    EXPECT_EQ(asked.body, R"({"need_pcs":true,"contact":"bob"})");
    EXPECT_EQ(media_files("alice"), 0u);
    EXPECT_TRUE(load_history_view("bob").empty());

    const Reply sent = post("/api/media/send", upload_frame("bob", 1, "image/png", photo));
    ASSERT_EQ(sent.status, 200u) << sent.body;
    const std::string id = json_text(sent.body, "id");
    EXPECT_EQ(sent.body, "{\"id\":\"" + id + "\",\"delivered\":1}");
    ASSERT_EQ(load_history_view("bob").size(), 1u);
    EXPECT_EQ(load_history_view("bob")[0].text, media_marker(id, "image/png"));

    const Reply mine = get("/api/media/" + id);
    EXPECT_EQ(mine.status, 200u);
    EXPECT_EQ(mine.content_type, "image/png");
    EXPECT_EQ(mine.nosniff, "nosniff");
    EXPECT_EQ(mine.body, photo);
    const Reply head = Client(port_).send("HEAD", "/api/media/" + id);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.content_length, std::to_string(photo.size()));

    as("bob");
    const Reply polled = post("/api/offline/poll", "");
    EXPECT_EQ(polled.body,
              "{\"messages\":[{\"contact\":\"alice\",\"id\":\"" + id + "\",\"text\":\"\\u0002" + id + "\\u0002image/png\"}]}");
    const Reply theirs = get("/api/media/" + id);
    EXPECT_EQ(theirs.status, 200u);
    EXPECT_EQ(theirs.nosniff, "nosniff");
    EXPECT_EQ(theirs.body, photo);
}

// An upload with no bundle of the contact kept takes the contact's batch
// as its chunks start (not once they make the relay's store large), and a
// failed upload leaves the batch at hand: the next try takes nothing more.
TEST_F(GuiApiTest, AnUploadTakesTheContactsPrekeysAsItsChunksStart) {
    pin_pair();
    as("bob");
    ASSERT_EQ(post("/api/offline/poll", "").status, 200u);  // bob publishes his prekeys
    as("alice");
    const auto kept = [&] { return load_prekey_spares(compact_fingerprint(alice), bob).size(); };
    const std::string photo(3 * kMediaChunkSize, 'p');

    relay->deposits_to_take = 0;
    size_t pulls = relay->pulls;
    const Reply refused = post("/api/media/send", upload_frame("bob", 0, "image/png", photo));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_TRUE(refused.body.starts_with(R"({"error":"media upload failed: )")) << refused.body;
    EXPECT_EQ(relay->pulls - pulls, 1u) << "the batch, taken though no chunk went";
    EXPECT_EQ(kept(), kPrekeyBatch);

    relay->deposits_to_take = SIZE_MAX;
    pulls = relay->pulls;
    const Reply sent = post("/api/media/send", upload_frame("bob", 0, "image/png", photo));
    ASSERT_EQ(sent.status, 200u) << sent.body;
    EXPECT_EQ(relay->pulls, pulls) << "nothing more to take";
    EXPECT_EQ(kept(), kPrekeyBatch - 1);
    as("bob");
    EXPECT_NE(post("/api/offline/poll", "").body.find(json_text(sent.body, "id")), std::string::npos);
}

// A relay that refuses every chunk after the first few: the answer says how
// many chunks it acknowledged, and nothing local claims a media item that
// was never sent. Chunks go several at a time; once one is refused no
// further chunk starts, and those already on their way are counted if the
// relay took them.
TEST_F(GuiApiTest, UploadFailingHalfWayReportsTheChunksDepositedAndRecordsNothing) {
    pin_pair();
    const struct {
        size_t accepted, chunks;
    } cases[] = {{2, 3}, {5, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks);
        RefusingRelay refusing(c.accepted);
        test::EnvGuard there("VELMORA_RELAY", refusing.address().c_str());
        const std::string video((c.chunks - 1) * kMediaChunkSize + 1, 'v');
        const Reply r = post("/api/media/send", upload_frame("bob", 1, "video/webm", video));
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body, R"({"error":"media upload failed: relay rejected the deposit: Stale","deposited":)" +
                              std::to_string(c.accepted) + ",\"chunks\":" + std::to_string(c.chunks) + "}");
        // At most one request per lane after the acknowledged ones.
        EXPECT_GT(refusing.deposits, c.accepted);
        EXPECT_LE(refusing.deposits, std::min(c.chunks, c.accepted + relay_requests_in_flight()));
        EXPECT_EQ(media_files("alice"), 0u);
        EXPECT_TRUE(load_history_view("bob").empty());
    }
}

TEST_F(GuiApiTest, MediaIdsNeverLeaveTheProfilesMediaFiles) {
    // The profile lives one level down, so that a path leaving it has
    // somewhere to go.
    fs::create_directory("profile");
    fs::current_path("profile");
    const std::string png = "\x89PNG-data";
    // Files where a media id taken as a path would lead, each sealed under
    // that very id, so that only the file name protects them.
    const auto plant = [&](const std::string& path, const std::string& id) {
        fs::create_directories(fs::path(path).parent_path());
        Bytes label(kMediaAtRestLabel.begin(), kMediaAtRestLabel.end());
        label.push_back(0);
        label.insert(label.end(), id.begin(), id.end());
        Bytes plain{static_cast<uint8_t>(9)};
        plain.insert(plain.end(), {'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g'});
        plain.insert(plain.end(), png.begin(), png.end());
        ASSERT_TRUE(write_file_atomic(path, seal_at_rest(device_key(), label, plain)));
    };
    plant("../secret.bin", "a/../../secret");
    plant("velmora-alice-media-../x.bin", "../x");
    plant("velmora-alice-media-a/b.bin", "a/b");
    for (const char* segment : {"a%2F..%2F..%2Fsecret", "%2e%2e%2fx", "..%2Fx", "a%2Fb", "a%2fb", "..", "%2e%2e",
                                "%00", "%FF"}) {
        const Reply r = get(std::string("/api/media/") + segment);
        EXPECT_EQ(r.status, 404u) << segment;
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << segment;
        EXPECT_EQ(r.body, "not found") << segment;
    }

    // What is stored answers under its own id, percent-encoded or not, and
    // under no other id that shares its file name.
    ASSERT_EQ(store_media("1700000000-1~2", "image/gif", as_bytes(png)), "1700000000-1~2");
    ASSERT_EQ(store_media("a b", "image/png", as_bytes(png)), "a b");
    ASSERT_EQ(store_media("1700000000-3", "text/html", as_bytes(png)), "1700000000-3");
    const struct {
        const char* segment;
        unsigned status;
    } cases[] = {
        {"1700000000-1~2", 200},
        {"1700000000-1%7E2", 200},
        {"1700000000-1_2", 404},
        {"a%20b", 200},
        {"a_b", 404},
        {"1700000000-3", 404},  // a stored type the page may not be given
        {"1700000000-4", 404},
    };
    for (const auto& c : cases) {
        const Reply r = get(std::string("/api/media/") + c.segment);
        EXPECT_EQ(r.status, c.status) << c.segment;
        if (r.status == 200) {
            EXPECT_EQ(r.body, png);
        }
    }
}

// A long upload works on the server's work pool: the one thread that serves
// connections answers another request meanwhile. The upload is held in its
// work by a contacts file that is a pipe, which it reads until the test
// writes into it.
TEST_F(GuiApiTest, AnotherRequestIsAnsweredWhileAnUploadWorks) {
    pin_pair();
    start_server(1);
    const std::string contacts = profile_file("contacts");
    const std::string saved = contacts + ".saved";
    fs::rename(contacts, saved);
    ASSERT_EQ(::mkfifo(contacts.c_str(), 0600), 0);

    Reply uploaded;
    std::thread upload([&] {
        uploaded = Client(port_).send("POST", "/api/media/send", upload_frame("bob", 1, "image/png", "png bytes"));
    });
    // The writer's end opens once the upload has opened the pipe to read.
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
        fd = ::open(contacts.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << "the upload never read the contacts";

    auto config = std::async(std::launch::async, [&] { return Client(port_).send("GET", "/api/config"); });
    // A bound on waiting, not a speed: without the pool no answer comes
    // until the upload is let go below.
    const bool answered = config.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

    // Let the upload go on: later reads find the plain file again.
    fs::rename(saved, contacts);
    const auto content = read_file(contacts).value();
    ::fcntl(fd, F_SETFL, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    upload.join();

    EXPECT_TRUE(answered) << "no answer while an upload worked";
    EXPECT_EQ(config.get().body, "{\"relay\":\"" + relay->address() + "\"}");
    EXPECT_EQ(uploaded.status, 200u) << uploaded.body;
}

}  // namespace
}  // namespace velmora
