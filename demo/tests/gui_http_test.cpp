// The browser interface's HTTP server on 127.0.0.1 with a real HTTP client:
// the route and method table, body limits and their texts, HEAD, keep-alive,
// the Host and Origin refusals, the server's bounds on clients, and every
// profile and contact route against stores written in a fresh directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "derive.hpp"
#include "offline/offline_store.hpp"
#include "stores/media_store.hpp"
#include "gui/page.hpp"
#include "gui/server.hpp"
#include "gui/upload_budget.hpp"
#include "message_log.hpp"
#include "base/profile.hpp"
#include "stores/stores.hpp"
#include "gui_client.hpp"
#include "gui_test_server.hpp"
#include "test_env.hpp"

namespace velmora {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using test::Client;
using test::Reply;

std::array<uint8_t, 32> filled(uint8_t fill) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    return k;
}

Contact contact(uint8_t key_fill, bool verified, std::optional<uint8_t> root_fill) {
    Contact c;
    c.identity_key = filled(key_fill);
    c.verified = verified;
    if (root_fill) {
        c.has_root = true;
        c.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(filled(*root_fill)));
    }
    return c;
}

ContactMap stored_contacts() {
    auto blob = read_file(profile_file("contacts"));
    if (!blob) return {};
    return open_contacts(device_key(), *blob).value_or(ContactMap{});
}

void write_history(std::string_view name, const std::vector<HistoryEntry>& entries) {
    ASSERT_TRUE(write_file_atomic(history_path(name), seal_message_log(entries, device_key())));
}

std::string own_fingerprint_without_spaces() {
    std::string fp = fingerprint_groups(load_or_create_identity().public_key());
    fp.erase(std::remove(fp.begin(), fp.end(), ' '), fp.end());
    return fp;
}

// A server on 127.0.0.1 (a port of the system's choosing) in a fresh working
// directory, with a profile that has neither VELMORA_PROFILE nor a relay set.
class GuiServerTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        start({});
    }

    void start(GuiServerLimits limits) {
        server_.start(limits);
        port_ = server_.port();
    }
    void stop() { server_.stop(); }

    void TearDown() override {
        stop();
        test::InTempDir::TearDown();
    }

    Reply get(std::string_view target) { return Client(port_).send("GET", target); }
    Reply post(std::string_view target, std::string body) { return Client(port_).send("POST", target, std::move(body)); }

    uint16_t port_ = 0;
    test::EnvGuard profile_{"VELMORA_PROFILE", nullptr};
    test::EnvGuard relay_{"VELMORA_RELAY", nullptr};

private:
    test::GuiTestServer server_;
};

// ---------------------------------------------------------------------------
// Router

TEST_F(GuiServerTest, RouteAndMethodTable) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* allow;  // the Allow header a 405 carries
    };
    const std::vector<Case> cases = {
        {"GET", "/", 200, ""},
        {"GET", "/favicon.svg", 200, ""},
        {"POST", "/favicon.svg", 405, "GET,HEAD"},
        {"GET", "/api/whoami", 200, ""},
        {"GET", "/api/config", 200, ""},
        {"GET", "/api/contacts", 200, ""},
        {"GET", "/api/contacts?fresh=1", 200, ""},
        // The handlers' own refusal of an empty name.
        {"POST", "/api/history", 400, ""},
        {"POST", "/api/sas", 400, ""},
        {"POST", "/api/verify", 400, ""},
        {"POST", "/api/contact/remove", 400, ""},
        {"POST", "/api/disappear/get", 400, ""},
        {"POST", "/api/disappear/set", 400, ""},
        {"POST", "/api/invite/request", 400, ""},
        {"POST", "/api/invite/accept", 400, ""},
        {"POST", "/api/rotate", 400, ""},
        {"POST", "/api/rotate/check", 400, ""},
        // No relay configured.
        {"POST", "/api/offline/send", 400, ""},
        {"POST", "/api/offline/poll", 400, ""},
        {"POST", "/api/media/send", 400, ""},
        {"GET", "/api/invite/qr?d=00", 200, ""},
        // Known paths, other methods.
        {"POST", "/api/whoami", 405, "GET,HEAD"},
        {"PUT", "/api/contacts", 405, "GET,HEAD"},
        {"DELETE", "/", 405, "GET,HEAD"},
        {"OPTIONS", "/api/config", 405, "GET,HEAD"},
        {"get", "/api/config", 405, "GET,HEAD"},  // methods are case-sensitive
        {"GET", "/api/sas", 405, "POST"},
        {"HEAD", "/api/history", 405, "POST"},
        {"PATCH", "/api/verify", 405, "POST"},
        {"BREW", "/api/contact/remove", 405, "POST"},
        {"GET", "/api/disappear/get", 405, "POST"},
        {"PUT", "/api/disappear/set", 405, "POST"},
        {"GET", "/api/invite/create", 405, "POST"},
        {"POST", "/api/invite/qr?d=00", 405, "GET,HEAD"},
        {"GET", "/api/offline/send", 405, "POST"},
        {"GET", "/api/rotate/check", 405, "POST"},
        {"POST", "/api/media/1700000000-1", 405, "GET,HEAD"},
        // The upload's own path wins over the media parameter.
        {"GET", "/api/media/send", 405, "POST"},
        // No route: exact, case-sensitive paths, no trailing-slash redirect.
        {"GET", "/api/whoami/", 404, ""},
        {"GET", "/API/WHOAMI", 404, ""},
        {"GET", "/api/who%61mi", 404, ""},
        {"GET", "/api", 404, ""},
        {"GET", "/api/", 404, ""},
        {"GET", "//api/whoami", 404, ""},
        {"GET", "/index.html", 404, ""},
        {"POST", "/nothing", 404, ""},
        {"GET", "/api/media/", 404, ""},  // the parameter is one whole, non-empty segment
        {"GET", "/api/media/a/b", 404, ""},
    };
    Client client(port_);
    for (const auto& c : cases) {
        const Reply r = client.send(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.allow, c.allow) << c.method << " " << c.target;
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(r.body, "") << c.target;
            EXPECT_EQ(r.content_length, "0") << c.target;
            EXPECT_EQ(r.content_type, "") << c.target;
        }
        EXPECT_TRUE(r.keep_alive) << c.target;
    }
}

// The page and the icon are served byte for byte as the repository holds
// them, with their types and the page's content policy.
TEST_F(GuiServerTest, PageAndIconAreTheRepositoryFilesWithTheirHeaders) {
    const auto file = [](const char* name) {
        const auto bytes = read_file(std::string(VELMORA_GUI_PAGE_DIR) + "/" + name);
        EXPECT_TRUE(bytes.has_value()) << name;
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    const std::string page = file("index.html"), icon = file("favicon.svg");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.back(), '\n');

    Client client(port_);
    const Reply index = client.send("GET", "/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(index.csp,
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
              "img-src 'self' blob:; media-src blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(index.frame_options, "DENY");
    EXPECT_TRUE(index.body == page) << "the served page differs from index.html";
    const Reply again = client.send("GET", "/?from=bookmark");
    EXPECT_TRUE(again.body == page);

    const Reply favicon = client.send("GET", "/favicon.svg");
    EXPECT_EQ(favicon.status, 200u);
    EXPECT_EQ(favicon.content_type, "image/svg+xml");
    EXPECT_EQ(favicon.csp, "frame-ancestors 'none'");
    EXPECT_EQ(favicon.body, icon);

    const Reply head = client.send("HEAD", "/");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.content_length, std::to_string(page.size()));
    EXPECT_EQ(head.csp, index.csp);
}

TEST_F(GuiServerTest, HeadAnswersTheGetHeadersWithoutABody) {
    ASSERT_TRUE(save_contacts({{"alice", contact(0x11, false, 0x22)}}));
    Client client(port_);
    const Reply full = client.send("GET", "/api/contacts");
    const Reply head = client.send("HEAD", "/api/contacts");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.content_type, "application/json");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.content_length, std::to_string(full.body.size()));
    // The connection still frames the next request right after a HEAD.
    EXPECT_EQ(client.send("GET", "/api/config").body, R"({"relay":""})");
    // HEAD runs the GET handler in full: whoami creates the identity.
    EXPECT_FALSE(fs::exists(profile_file("identity")));
    EXPECT_EQ(client.send("HEAD", "/api/whoami").status, 200u);
    EXPECT_TRUE(fs::exists(profile_file("identity")));
}

// No answer of any kind may be shown in another site's frame: a framing
// page could lure a click onto the interface's buttons.
TEST_F(GuiServerTest, EveryAnswerForbidsFraming) {
    const std::string page_policy(kPageSecurityPolicy);
    ASSERT_TRUE(page_policy.ends_with("; frame-ancestors 'none'"));
    struct Case {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/contacts", "", {}, 200},
        {"GET", "/api/invite/qr?d=00", "", {}, 200},
        {"HEAD", "/api/whoami", "", {}, 200},
        {"POST", "/api/sas", "nobody", {}, 400},
        {"GET", "/api/media/1700000000-1", "", {}, 404},
        {"GET", "/nothing", "", {}, 404},
        {"POST", "/api/whoami", "", {}, 405},
        {"POST", "/api/history", std::string(2'097'153, 'a'), {}, 413},
        {"POST", "/api/verify", "\xFF", {}, 400},
        {"GET", "/api/config", "", {{"Host", "evil.example:1"}}, 403},
    };
    for (const auto& c : cases) {
        const Reply r = Client(port_).send(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.csp, "frame-ancestors 'none'") << c.method << " " << c.target;
        EXPECT_EQ(r.frame_options, "DENY") << c.method << " " << c.target;
    }
    // A head the server cannot read is refused the same way.
    Client raw(port_);
    raw.write_raw("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
    const Reply refused = raw.read_reply();
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.csp, "frame-ancestors 'none'");
    EXPECT_EQ(refused.frame_options, "DENY");
    // The page keeps its own policy, which says the same.
    const Reply index = get("/");
    EXPECT_EQ(index.csp, page_policy);
    EXPECT_EQ(index.frame_options, "DENY");
}

// What the API answers is never sniffed, cached or followed by a referrer;
// a stored photo loads only into a page of this origin. Whatever the answer,
// success or refusal, it carries the headers; the page's own files do not
// need them.
TEST_F(GuiServerTest, ApiAnswersAreNotSniffedCachedOrEmbeddedElsewhere) {
    const std::string png = "\x89PNG\r\n\x1a\nbytes";
    ASSERT_EQ(store_media("1700000000-7", "image/png", as_bytes(png)), "1700000000-7");
    struct Case {
        std::string method, target, body;
        unsigned status;
        bool media;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/contacts", "", 200, false},
        {"HEAD", "/api/whoami", "", 200, false},
        {"GET", "/api/invite/qr?d=00", "", 200, false},
        {"POST", "/api/sas", "nobody", 400, false},
        {"POST", "/api/whoami", "", 405, false},
        {"GET", "/api/nothing", "", 404, false},
        {"POST", "/api/history", std::string(2'097'153, 'a'), 413, false},
        {"GET", "/api/media/1700000000-7", "", 200, true},
        {"GET", "/api/media/1700000000-8", "", 404, true},
    };
    for (const auto& c : cases) {
        const Reply r = Client(port_).send(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.nosniff, "nosniff") << c.target;
        EXPECT_EQ(r.referrer_policy, "no-referrer") << c.target;
        EXPECT_EQ(r.cache_control, "no-store") << c.target;
        EXPECT_EQ(r.resource_policy, c.media ? "same-origin" : "") << c.target;
    }
    const Reply photo = get("/api/media/1700000000-7");
    EXPECT_EQ(photo.body, png);
    EXPECT_EQ(photo.content_type, "image/png");
    // The page's own files are the page's, not the API's.
    for (const char* target : {"/", "/favicon.svg"}) {
        const Reply r = get(target);
        EXPECT_EQ(r.cache_control, "") << target;
        EXPECT_EQ(r.resource_policy, "") << target;
    }
}

// A browser says in Sec-Fetch-Site who asks: a GET of the API or of a photo
// that another site's page (or a page at another port of this host) makes is
// refused before any handler runs; the page itself, a typed address and a
// client that is no browser are served.
TEST_F(GuiServerTest, ApiAndMediaGetsFromAnotherSiteAreRefused) {
    const std::string png = "\x89PNG\r\n\x1a\nbytes";
    ASSERT_EQ(store_media("1700000000-7", "image/png", as_bytes(png)), "1700000000-7");
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        bool served;
    } cases[] = {
        {{}, true},
        {{{"Sec-Fetch-Site", "same-origin"}}, true},
        {{{"Sec-Fetch-Site", "none"}}, true},
        {{{"Sec-Fetch-Site", "cross-site"}}, false},
        {{{"Sec-Fetch-Site", "Cross-Site"}}, false},
        {{{"Sec-Fetch-Site", "same-site"}}, false},
        {{{"Sec-Fetch-Site", ""}}, false},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, false},
    };
    for (const auto& c : cases) {
        const std::string what = c.headers.empty() ? "no Sec-Fetch-Site" : c.headers.back().second;
        for (const char* target : {"/api/media/1700000000-7", "/api/whoami", "/api/contacts"}) {
            Client client(port_);
            http::request<http::string_body> req{http::verb::get, target, 11};
            for (const auto& [n, v] : c.headers) req.insert(n, v);
            const Reply r = client.send(std::move(req));
            EXPECT_EQ(r.status, c.served ? 200u : 403u) << what << " " << target;
            if (!c.served) {
                EXPECT_EQ(r.body, "forbidden: cross-origin request") << target;
                EXPECT_EQ(r.resource_policy, std::string_view(target).starts_with("/api/media/") ? "same-origin" : "");
            }
        }
    }
    // A refused whoami created no identity.
    fs::remove(profile_file("identity"));
    Client client(port_);
    EXPECT_EQ(client.send("GET", "/api/whoami", {}, {{"Sec-Fetch-Site", "cross-site"}}).status, 403u);
    EXPECT_FALSE(fs::exists(profile_file("identity")));
    // The page and its icon open from a link on any site.
    EXPECT_EQ(client.send("GET", "/", {}, {{"Sec-Fetch-Site", "cross-site"}}).status, 200u);
    EXPECT_EQ(client.send("GET", "/favicon.svg", {}, {{"Sec-Fetch-Site", "cross-site"}}).status, 200u);
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(GuiServerTest, BodyLimitIsTwoMebibytes) {
    Client client(port_);
    // Exactly at the limit: the handler runs (a name nobody has: empty history).
    const Reply at = client.send("POST", "/api/history", std::string(2'097'152, 'a'));
    EXPECT_EQ(at.status, 200u);
    EXPECT_EQ(at.body, R"({"messages":[]})");
    EXPECT_TRUE(at.keep_alive);

    const Reply over = client.send("POST", "/api/history", std::string(2'097'153, 'a'));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_FALSE(over.keep_alive);
}

// A body of declared length is taken exactly: whether it comes with the
// head, in pieces, or with the next request behind it on the connection.
TEST_F(GuiServerTest, DeclaredLengthBodiesAreTakenExactlyWhateverTheirPieces) {
    ASSERT_TRUE(save_contacts({{"alice", contact(0x11, true, 0x22)}}));
    const std::string sas = R"({"sas":")" + safety_emoji(std::span<const uint8_t, 32>(filled(0x22))) +
                            R"(","verified":true})";
    const std::string no_key = R"({"error":"no shared key with this contact yet"})";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // written one after another; HEAD stands for the head
        std::vector<std::string> answers;
    };
    const std::string head = "POST /api/sas HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Length: 5\r\n\r\n";
    const std::vector<Case> cases = {
        {"all with the head", {head + "alice"}, {sas}},
        {"after the head", {head, "alice"}, {sas}},
        {"part with the head", {head + "al", "ice"}, {sas}},
        {"a byte at a time", {head, "a", "l", "i", "c", "e"}, {sas}},
        {"the next request behind it", {head + "alice" + head + "carol"}, {sas, no_key}},
        {"the next head split", {head + "al", "ice" + head.substr(0, 20), head.substr(20) + "alic", "e"}, {sas, sas}},
    };
    for (const Case& c : cases) {
        Client client(port_);
        for (const std::string& piece : c.pieces) client.write_raw(piece);
        for (const std::string& answer : c.answers) {
            const Reply r = client.read_reply();
            EXPECT_EQ(r.status, answer == sas ? 200u : 400u) << c.name;
            EXPECT_EQ(r.body, answer) << c.name;
            EXPECT_TRUE(r.keep_alive) << c.name;
        }
    }
}

TEST_F(GuiServerTest, ChunkedBodyOverTheLimitIs413) {
    http::request<http::string_body> req{http::verb::post, "/api/verify", 11};
    req.chunked(true);
    req.body() = std::string(2'097'153, 'b');
    Client client(port_);
    req.set(http::field::host, client.host());
    const Reply r = client.send(std::move(req));
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(GuiServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    Client client(port_);
    const std::string host = "Host: " + client.host() + "\r\n";
    // Within the limit: 100 Continue, then the answer once the body came.
    client.write_raw("POST /api/sas HTTP/1.1\r\n" + host + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read_reply().status, 100u);
    client.write_raw("alice");
    const Reply r = client.read_reply();
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"no shared key with this contact yet"})");
    // Over the limit: refused at once, the body never sent.
    client.write_raw("POST /api/sas HTTP/1.1\r\n" + host + "Content-Length: 3000000\r\nExpect: 100-continue\r\n\r\n");
    const Reply refused = client.read_reply();
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(GuiServerTest, TextBodiesMustBeUtf8) {
    struct Case {
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"alice\xC3", "incomplete utf-8 byte sequence from index 5"},
        {"a\xE2\x82" "b", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xC3\xA9\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // a surrogate
        {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    ASSERT_TRUE(save_contacts({{"alice", contact(0x11, false, 0x22)}}));
    Client client(port_);
    for (const auto& c : cases) {
        for (const char* target : {"/api/verify", "/api/contact/remove"}) {
            const Reply r = client.send("POST", target, c.body);
            EXPECT_EQ(r.status, 400u) << target;
            EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
            EXPECT_EQ(r.body, "Request body didn't contain valid UTF-8: " + c.text) << target;
        }
    }
    // The handlers never ran.
    EXPECT_EQ(stored_contacts().at("alice"), contact(0x11, false, 0x22));
}

// A body takes its share of the body budget once its first bytes have come,
// before the rest is read; one that finds no room in time is answered 503
// with a text the page shows, and the rest of its body is never read. Room
// comes back with each answer. Text bodies count against the same budget.
TEST_F(GuiServerTest, BodiesBeyondTheBudgetAreAnswered503) {
    GuiServerLimits limits;
    limits.upload_bytes = 20'000;
    limits.upload_wait = std::chrono::milliseconds(200);
    start(limits);
    Client first(port_);
    const std::string upload = "POST /api/media/send HTTP/1.1\r\nHost: " + first.host() + "\r\nContent-Length: ";
    const std::string history = "POST /api/history HTTP/1.1\r\nHost: " + first.host() + "\r\nContent-Length: ";
    // 100 Continue comes at once; the first 16 KiB then take the share: the
    // whole budget.
    first.write_raw(upload + "20000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(first.read_reply().status, 100u);
    first.write_raw(std::string(16'384, 'y'));
    // The server takes the share when it has read those bytes, which on a
    // busy machine may be after our next connection arrives: wait (bounded)
    // until a small body is turned away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        Client probe(port_);
        probe.write_raw(upload + "10\r\n\r\n" + std::string(10, 'x'));
        if (probe.read_reply().status == 503u) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first body never took the budget";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // An upload and a text body alike find no room.
    const struct {
        std::string head;
        std::string text;
    } refused[] = {
        {upload, R"({"error":"too many uploads at once; try again in a moment"})"},
        {history, R"({"error":"too many requests at once; try again in a moment"})"},
    };
    for (const auto& r : refused) {
        Client second(port_);
        second.write_raw(r.head + "10\r\n\r\n" + std::string(10, 'x'));
        const Reply busy = second.read_reply();
        EXPECT_EQ(busy.status, 503u);
        EXPECT_EQ(busy.content_type, "application/json");
        EXPECT_EQ(busy.body, r.text);
        EXPECT_FALSE(busy.keep_alive);
    }

    // The first is read and handled (no relay here), and gives its share back.
    first.write_raw(std::string(20'000 - 16'384, 'y'));
    EXPECT_EQ(first.read_reply().body, R"({"error":"no relay configured"})");
    Client third(port_);
    third.write_raw(upload + "10\r\n\r\n" + std::string(10, 'x'));
    EXPECT_EQ(third.read_reply().body, R"({"error":"no relay configured"})");
    third.write_raw(history + "5\r\n\r\nalice");
    EXPECT_EQ(third.read_reply().body, R"({"messages":[]})");
    // A body without a declared length takes the route's whole limit, here
    // more than the budget: it asks for all of it, and gets it.
    http::request<http::string_body> chunked{http::verb::post, "/api/media/send", 11};
    chunked.chunked(true);
    chunked.body() = "x";
    EXPECT_EQ(third.send(std::move(chunked)).body, R"({"error":"no relay configured"})");
}

// A body that has not shown its first bytes holds no share: any number of
// them, declaring the largest bodies and sending a byte now and then, keep
// no real request from its turn. Small bodies pass a large one that waits.
TEST_F(GuiServerTest, BodiesThatDoNotMoveTakeNoShare) {
    GuiServerLimits limits;
    limits.upload_bytes = 20'000;
    limits.upload_wait = std::chrono::milliseconds(200);
    start(limits);
    std::vector<std::unique_ptr<Client>> hogs;
    for (int i = 0; i < 6; ++i) {
        hogs.push_back(std::make_unique<Client>(port_));
        hogs.back()->write_raw("POST /api/media/send HTTP/1.1\r\nHost: " + hogs.back()->host() +
                               "\r\nContent-Length: 16000000\r\n\r\nab");
    }
    Client real(port_);
    real.write_raw("POST /api/media/send HTTP/1.1\r\nHost: " + real.host() + "\r\nContent-Length: 10\r\n\r\n" +
                   std::string(10, 'x'));
    EXPECT_EQ(real.read_reply().body, R"({"error":"no relay configured"})");
    EXPECT_EQ(real.send("POST", "/api/history", "alice").body, R"({"messages":[]})");
}

// A body that comes slower than the floor rate, once its grace has passed,
// is dropped with its connection and gives its share back: the real upload
// behind it is then served. A body that keeps moving is never dropped, however
// long it takes.
TEST_F(GuiServerTest, BodiesBelowTheFloorRateAreDroppedAndTheirShareGoesOn) {
    GuiServerLimits limits;
    limits.upload_bytes = 40'000;
    limits.upload_wait = std::chrono::seconds(20);
    limits.body_min_rate = 64 * 1024;
    limits.body_rate_grace = std::chrono::milliseconds(300);
    start(limits);
    const auto head = [&](size_t length) {
        return "POST /api/media/send HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The hog shows its first bytes, takes the whole budget, then stalls.
    Client hog(port_);
    hog.write_raw(head(40'000) + std::string(16'384, 'h'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the server grant it its share
    Client real(port_);
    const auto asked = std::chrono::steady_clock::now();
    real.write_raw(head(1'000) + std::string(1'000, 'r'));
    const Reply answered = real.read_reply();
    EXPECT_EQ(answered.status, 400u);
    EXPECT_EQ(answered.body, R"({"error":"no relay configured"})");
    // Well before the wait for a turn runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_TRUE(hog.closed_by_server());

    // 256 KiB at 16 KiB every 50 ms (320 KiB/s): slow, but above the floor.
    Client moving(port_);
    moving.write_raw(head(256 * 1024));
    for (int i = 0; i < 16; ++i) {
        moving.write_raw(std::string(16 * 1024, 'm'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(moving.read_reply().body, R"({"error":"no relay configured"})");
}

// A body on a route that reads none is dropped, and the connection carries on.
TEST_F(GuiServerTest, BodyOfAGetRouteIsDropped) {
    Client client(port_);
    const Reply r = client.send("GET", "/api/config", "ignored body");
    EXPECT_EQ(r.body, R"({"relay":""})");
    EXPECT_TRUE(r.keep_alive);
    EXPECT_EQ(client.send("GET", "/api/contacts").body, R"({"contacts":[]})");
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(GuiServerTest, KeepAliveCarriesManyRequestsOnOneConnection) {
    Client client(port_);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.send("GET", "/api/contacts").status, 200u);
        EXPECT_EQ(client.send("GET", "/missing").status, 404u);
        EXPECT_EQ(client.send("GET", "/api/sas").status, 405u);
        EXPECT_EQ(client.send("POST", "/api/sas", "\xFF").status, 400u);
        EXPECT_EQ(client.send("POST", "/api/sas", "x").status, 400u);
    }
    // Two requests written at once are answered in order.
    const std::string host = "Host: " + client.host() + "\r\n";
    client.write_raw("GET /api/config HTTP/1.1\r\n" + host + "\r\nGET /api/contacts HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(client.read_reply().body, R"({"relay":""})");
    EXPECT_EQ(client.read_reply().body, R"({"contacts":[]})");
}

TEST_F(GuiServerTest, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
    Client client(port_);
    client.write_raw("GET /api/config HTTP/1.0\r\nHost: " + client.host() + "\r\n\r\n");
    const Reply r = client.read_reply();
    EXPECT_EQ(r.body, R"({"relay":""})");
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(GuiServerTest, MalformedAndOversizedHeadsAreRefused) {
    {
        Client client(port_);
        client.write_raw("GET /api/config HTTP/1.1\r\nHost: " + client.host() + "\r\nBad Header\r\n\r\n");
        EXPECT_EQ(client.read_reply().status, 400u);
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        // The longest valid QR request fits.
        Client client(port_);
        const Reply r = client.send("GET", "/api/invite/qr?d=" + std::string(8192, 'a'), {},
                                    {{"User-Agent", std::string(1000, 'u')}, {"Accept", std::string(500, '*')}});
        EXPECT_EQ(r.status, 400u);  // read whole; too long for any symbol
        EXPECT_EQ(r.body, "could not encode QR");
        EXPECT_TRUE(r.keep_alive);
    }
    {
        Client client(port_);
        client.write_raw("GET /api/config HTTP/1.1\r\nHost: " + client.host() + "\r\nX-Big: " +
                         std::string(kGuiHeaderLimit, 'x') + "\r\n\r\n");
        EXPECT_EQ(client.read_reply().status, 431u);
    }
}

TEST_F(GuiServerTest, SlowHeadsAndIdleConnectionsAreClosed) {
    GuiServerLimits limits;
    limits.header_timeout = std::chrono::milliseconds(200);
    limits.idle_timeout = std::chrono::milliseconds(200);
    start(limits);
    {
        Client idle(port_);
        EXPECT_TRUE(idle.closed_by_server());
    }
    {
        Client slow(port_);
        slow.write_raw("GET /api/config HTTP/1.1\r\nHost: ");
        EXPECT_TRUE(slow.closed_by_server());
    }
    {
        // Idle again after an answer.
        Client client(port_);
        EXPECT_EQ(client.send("GET", "/api/config").status, 200u);
        EXPECT_TRUE(client.closed_by_server());
    }
}

// A relay that takes connections and never answers: a request that asks it
// something stays in its handler, being answered, until the test lets go.
class SilentRelay {
public:
    SilentRelay() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        acceptor_.non_blocking(true);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Waits until one more request has reached the relay.
    bool take_one() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            boost::system::error_code ec;
            tcp::socket s = acceptor_.accept(ec);
            if (!ec) {
                taken_.push_back(std::move(s));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Hangs up on every request taken and refuses any later one: their
    // handlers fail and answer.
    void let_go() {
        taken_.clear();
        acceptor_.close();
    }

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> taken_;
};

// At the cap a new connection closes the one that has waited longest for a
// request (idle, or its head still arriving); one whose request is being
// answered is never chosen, and when all are, the new one is refused.
TEST_F(GuiServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
    ASSERT_TRUE(save_contacts({{"alice", contact(0x11, false, 0x21)},
                               {"bob", contact(0x12, false, 0x22)},
                               {"carol", contact(0x13, false, 0x23)}}));
    SilentRelay relay;
    test::EnvGuard relay_env("VELMORA_RELAY", relay.address().c_str());
    test::EnvGuard pow("VELMORA_RELAY_POW", "0");
    GuiServerLimits limits;
    limits.max_connections = 3;
    start(limits);
    // An offline send asks the relay first, and waits there.
    auto begin_send = [&](Client& c, const std::string& name) {
        const std::string body = name + "\n0\nhello";
        c.write_raw("POST /api/offline/send HTTP/1.1\r\nHost: " + c.host() + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        return relay.take_one();
    };

    Client busy(port_);
    ASSERT_TRUE(begin_send(busy, "alice"));
    Client idle(port_);
    Client slow(port_);
    slow.write_raw("GET /api/config HTTP/1.1\r\nHost: ");
    // Full. A valid client makes room: the idle connection, the longest wait.
    Client valid(port_);
    EXPECT_EQ(valid.send("GET", "/api/config").status, 200u);
    EXPECT_TRUE(idle.closed_by_server());
    // Then the slow head, whose wait began before the valid client's answer.
    Client next(port_);
    EXPECT_EQ(next.send("GET", "/api/config").status, 200u);
    EXPECT_TRUE(slow.closed_by_server());

    // Every connection answering a request: a new one is refused, nobody closed.
    // Sends of one profile take turns (the profile lock), so these two wait
    // in their handlers behind alice's, which the relay holds; the pause
    // only lets the server read their heads.
    for (auto [c, name] : {std::pair{&valid, "bob"}, std::pair{&next, "carol"}}) {
        const std::string body = std::string(name) + "\n0\nhello";
        c->write_raw("POST /api/offline/send HTTP/1.1\r\nHost: " + c->host() + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client refused(port_);
    EXPECT_TRUE(refused.closed_by_server());
    relay.let_go();
    for (Client* c : {&busy, &valid, &next}) EXPECT_NE(c->read_reply().status, 0u);
    // Waiting again once their answers are out, they make room for the next.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        try {
            served = Client(port_).send("GET", "/api/config").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(served);
}

// ---------------------------------------------------------------------------
// Where requests come from

TEST_F(GuiServerTest, ForeignHostIsRefusedBeforeAnything) {
    ASSERT_TRUE(save_contacts({{"alice", contact(0x11, false, 0x22)}}));
    const std::string port = std::to_string(port_);
    struct Case {
        std::string method, target, body, host;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/contacts", "", "127.0.0.1:" + port, 200},
        {"GET", "/api/contacts", "", "localhost:" + port, 200},
        {"GET", "/api/contacts", "", "[::1]:" + port, 200},
        {"GET", "/api/contacts", "", "evil.example:" + port, 403},  // DNS rebinding
        {"GET", "/api/whoami", "", "localhost", 403},
        {"GET", "/api/whoami", "", "127.0.0.1:1", 403},
        {"GET", "/nothing", "", "evil.example:" + port, 403},  // not even a 404
        {"POST", "/api/verify", "alice", "rebind.example:" + port, 403},
        {"POST", "/api/contact/remove", "alice", "evil.example:" + port, 403},
    };
    for (const auto& c : cases) {
        // A refused request's body is never read, so its connection ends.
        const Reply r = Client(port_).send(c.method, c.target, c.body, {{"Host", c.host}});
        EXPECT_EQ(r.status, c.status) << c.host << " " << c.target;
        if (r.status == 403) {
            EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        }
    }
    // A refused GET created no identity; refused POSTs changed nothing.
    EXPECT_FALSE(fs::exists(profile_file("identity")));
    EXPECT_EQ(stored_contacts().at("alice"), contact(0x11, false, 0x22));

    // Without a Host, and with two, nothing is served either.
    Client raw(port_);
    raw.write_raw("GET /api/contacts HTTP/1.1\r\n\r\n");
    EXPECT_EQ(raw.read_reply().status, 403u);
    raw.write_raw("GET /api/contacts HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port +
                  "\r\n\r\n");
    EXPECT_EQ(raw.read_reply().status, 403u);
}

// A browser always sends a Host, so an HTTP/1.0 request without one (which
// HTTP/1.0 allows) is no page's: it is served. HTTP/1.1 requires a Host.
TEST_F(GuiServerTest, Http10WithoutAHostIsServed) {
    const std::string port = std::to_string(port_);
    const struct {
        std::string request;
        unsigned status;
        std::string body;
    } cases[] = {
        {"GET /api/config HTTP/1.0\r\n\r\n", 200, R"({"relay":""})"},
        {"POST /api/sas HTTP/1.0\r\nContent-Length: 5\r\n\r\nalice", 400,
         R"({"error":"no shared key with this contact yet"})"},
        {"GET /api/config HTTP/1.1\r\n\r\n", 403, ""},
        {"GET /api/config HTTP/1.0\r\nHost: evil.example:" + port + "\r\n\r\n", 403, ""},
        {"GET /api/config HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n\r\n",
         403, ""},
        // An Origin to check, and no Host to hold it against.
        {"POST /api/sas HTTP/1.0\r\nOrigin: http://127.0.0.1:" + port + "\r\nContent-Length: 5\r\n\r\nalice", 403,
         ""},
    };
    for (const auto& c : cases) {
        Client client(port_);
        client.write_raw(c.request);
        const Reply r = client.read_reply();
        EXPECT_EQ(r.status, c.status) << c.request;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.request;
        }
    }
}

TEST_F(GuiServerTest, CrossOriginPostIsRefusedWithoutEffect) {
    ASSERT_TRUE(save_contacts({{"alice", contact(0x11, false, 0x22)}}));
    write_history("alice", {{"hello", 1, false}});
    const std::string host = "localhost:" + std::to_string(port_);
    for (const std::string& origin :
         std::vector<std::string>{"http://evil.example", "null", "https://" + host, "http://127.0.0.1:1"}) {
        for (const char* target : {"/api/verify", "/api/contact/remove"}) {
            const Reply r = Client(port_).send("POST", target, "alice", {{"Host", host}, {"Origin", origin}});
            EXPECT_EQ(r.status, 403u) << origin << " " << target;
        }
    }
    EXPECT_EQ(stored_contacts().at("alice"), contact(0x11, false, 0x22));
    EXPECT_TRUE(fs::exists(history_path("alice")));

    // A GET with a foreign Origin is served (a page cannot read the answer).
    Client client(port_);
    EXPECT_EQ(client.send("GET", "/api/contacts", {}, {{"Host", host}, {"Origin", "http://evil.example"}}).status,
              200u);
    // The page itself, at the very Host it names, is served.
    const Reply ok = client.send("POST", "/api/verify", "alice", {{"Host", host}, {"Origin", "http://" + host}});
    EXPECT_EQ(ok.body, R"({"verified":true})");
    EXPECT_TRUE(stored_contacts().at("alice").verified);
}

// ---------------------------------------------------------------------------
// Profile and contact routes

TEST_F(GuiServerTest, WhoamiCreatesTheIdentityAndNamesTheProfile) {
    const Reply first = get("/api/whoami");
    EXPECT_TRUE(fs::exists(profile_file("identity")));
    const std::string fp = fingerprint_groups(load_or_create_identity().public_key());
    EXPECT_EQ(first.body, R"({"profile":"default","identity":")" + fp + "\"}");
    EXPECT_EQ(first.content_type, "application/json");
    EXPECT_EQ(get("/api/whoami").body, first.body);  // the same identity, not a new one
    {
        test::EnvGuard empty("VELMORA_PROFILE", "");
        EXPECT_TRUE(get("/api/whoami").body.starts_with(R"({"profile":"","identity":")"));
    }
    {
        test::EnvGuard named("VELMORA_PROFILE", "al\"ice");
        EXPECT_TRUE(get("/api/whoami").body.starts_with(R"({"profile":"al\"ice","identity":")"));
    }
}

TEST_F(GuiServerTest, WhoamiFailureAnswersItsOwnMessageOnly) {
    // An identity path that cannot be read as a file.
    fs::create_directory(profile_file("identity"));
    const Reply r = get("/api/whoami");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"cannot read identity file velmora-default-identity.bin"})");
}

// The relay text goes through json_quote exactly.
TEST_F(GuiServerTest, ConfigQuotesTheRelay) {
    struct Case {
        const char* relay;
        std::string body;
    };
    const std::vector<Case> cases = {
        {nullptr, R"({"relay":""})"},
        {"", R"({"relay":""})"},
        {"127.0.0.1:7100", R"({"relay":"127.0.0.1:7100"})"},
        {"[::1]:7100", R"({"relay":"[::1]:7100"})"},
        {"a\"b\\c\td\x01\x1f/\xC3\xA9\xE2\x80\xA8", "{\"relay\":\"a\\\"b\\\\c\\td\\u0001\\u001f/\xC3\xA9\xE2\x80\xA8\"}"},
        {"\b\f\x7F", R"({"relay":"\u0008\u000c)" "\x7F" R"("})"},
        {"\xFF", R"({"relay":""})"},  // not UTF-8: as if unset
    };
    for (const auto& c : cases) {
        test::EnvGuard relay("VELMORA_RELAY", c.relay);
        EXPECT_EQ(get("/api/config").body, c.body) << (c.relay ? c.relay : "(unset)");
    }
}

TEST_F(GuiServerTest, ContactsListInByteOrderOfNames) {
    EXPECT_EQ(get("/api/contacts").body, R"({"contacts":[]})");
    ASSERT_TRUE(save_contacts({
        {"bob", contact(0xab, true, 0x01)},
        {"Bob", contact(0x12, false, std::nullopt)},
        {"\xC3\xA9 \"q\"\n", contact(0x00, false, 0x02)},
    }));
    EXPECT_EQ(get("/api/contacts").body,
              R"({"contacts":[)"
              R"({"name":"Bob","fp":"1212 1212 1212 1212","verified":false,"ready":false},)"
              R"({"name":"bob","fp":"abab abab abab abab","verified":true,"ready":true},)"
              "{\"name\":\"\xC3\xA9 \\\"q\\\"\\n\",\"fp\":\"0000 0000 0000 0000\",\"verified\":false,\"ready\":true}"
              "]}");
    // A contacts file that does not open is reported, never taken for empty,
    // and left as it is.
    const Bytes damaged(80, 0x5a);
    ASSERT_TRUE(write_file_atomic(profile_file("contacts"), damaged));
    const auto answer = get("/api/contacts");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, "{\"error\":\"contacts file " + profile_file("contacts") +
                               " cannot be opened: damaged, or sealed under another device key; move it aside to "
                               "start afresh\"}");
    EXPECT_EQ(read_file(profile_file("contacts")), damaged);
}

TEST_F(GuiServerTest, SasNeedsANameAndARoot) {
    ASSERT_TRUE(save_contacts({
        {"alice", contact(0x11, true, 0x22)},
        {"carol", contact(0x33, false, std::nullopt)},
    }));
    const std::string sas = safety_emoji(std::span<const uint8_t, 32>(filled(0x22)));
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"alice", 200, R"({"sas":")" + sas + R"(","verified":true})"},
        {" \t\r\nalice\n\xE3\x80\x80", 200, R"({"sas":")" + sas + R"(","verified":true})"},
        {"", 400, R"({"error":"need a contact"})"},
        {"  \n \n\xC2\xA0", 400, R"({"error":"need a contact"})"},
        {"carol", 400, R"({"error":"no shared key with this contact yet"})"},
        {"dave", 400, R"({"error":"no shared key with this contact yet"})"},
        {"Alice", 400, R"({"error":"no shared key with this contact yet"})"},
        {"al ice", 400, R"({"error":"no shared key with this contact yet"})"},
        {"alice\xE2\x80\x8B", 400, R"({"error":"no shared key with this contact yet"})"},  // zero width space stays
    };
    for (const auto& c : cases) {
        const Reply r = post("/api/sas", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
        EXPECT_EQ(r.content_type, "application/json");
    }
}

TEST_F(GuiServerTest, VerifyMarksTheTrimmedNameOnly) {
    ASSERT_TRUE(save_contacts({
        {"alice", contact(0x11, false, 0x22)},
        {"a\nb", contact(0x44, false, std::nullopt)},
    }));
    EXPECT_EQ(post("/api/verify", "Alice").body, R"({"error":"unknown contact"})");
    EXPECT_EQ(post("/api/verify", " \n").body, R"({"error":"need a contact"})");
    EXPECT_FALSE(stored_contacts().at("alice").verified);

    EXPECT_EQ(post("/api/verify", " alice\n").body, R"({"verified":true})");
    EXPECT_TRUE(stored_contacts().at("alice").verified);
    EXPECT_EQ(post("/api/verify", "alice").body, R"({"verified":true})");  // again: same answer
    // A line feed inside the trimmed body belongs to the name.
    EXPECT_EQ(post("/api/verify", "\na\nb\n").body, R"({"verified":true})");
    const ContactMap after = stored_contacts();
    EXPECT_TRUE(after.at("a\nb").verified);
    EXPECT_EQ(after.at("alice").pairwise_root, contact(0x11, false, 0x22).pairwise_root);
}

TEST_F(GuiServerTest, RemoveDeletesTheContactAndEverythingStoredAboutIt) {
    ASSERT_TRUE(save_contacts({
        {"bob", contact(0xb0, true, 0x01)},
        {"carol", contact(0xc0, false, 0x02)},
    }));
    write_history("bob", {
        {"\x02" "1700000000-1\x02image/png", 1, false},
        {"hello", 2, true},
        {"\x02" "1700000000-2\x02video/mp4", 3, true},
        {"\x02" "no-second-marker", 4, true},
    });
    write_history("carol", {{"\x02" "1700000000-3\x02image/png", 5, true}});
    for (const char* id : {"1700000000-1", "1700000000-2", "1700000000-3", "no-second-marker"})
        ASSERT_TRUE(write_file_atomic(media_path(id), Bytes{1}));
    const std::string own = own_fingerprint_without_spaces();
    const std::string bob_channel = offline_channel_path(own, filled(0xb0));
    const std::string carol_channel = offline_channel_path(own, filled(0xc0));
    const std::string bob_spares = prekey_spares_path(own, filled(0xb0));
    const std::string carol_spares = prekey_spares_path(own, filled(0xc0));
    for (const std::string& path : {bob_channel, carol_channel, bob_spares, carol_spares})
        ASSERT_TRUE(write_file_atomic(path, Bytes{1}));

    EXPECT_EQ(post("/api/contact/remove", "\tbob ").body, R"({"removed":true})");
    EXPECT_FALSE(fs::exists(media_path("1700000000-1")));
    EXPECT_FALSE(fs::exists(media_path("1700000000-2")));
    EXPECT_TRUE(fs::exists(media_path("no-second-marker")));  // not a marker: names nothing
    EXPECT_FALSE(fs::exists(history_path("bob")));
    EXPECT_FALSE(fs::exists(bob_channel));
    EXPECT_FALSE(fs::exists(bob_spares));
    const ContactMap left = stored_contacts();
    EXPECT_EQ(left.count("bob"), 0u);
    // Carol keeps everything.
    EXPECT_EQ(left.at("carol"), contact(0xc0, false, 0x02));
    EXPECT_TRUE(fs::exists(media_path("1700000000-3")));
    EXPECT_TRUE(fs::exists(history_path("carol")));
    EXPECT_TRUE(fs::exists(carol_channel));
    EXPECT_TRUE(fs::exists(carol_spares));

    EXPECT_EQ(post("/api/contact/remove", "bob").body, R"({"error":"unknown contact"})");
    EXPECT_EQ(post("/api/contact/remove", "\n").body, R"({"error":"need a contact"})");

    // A file beside the contact that cannot be deleted: the contact is gone
    // all the same, and the answer says both, as the command line does.
    ASSERT_TRUE(fs::remove(carol_channel));
    fs::create_directories(fs::path(carol_channel) / "held");
    const std::string partly = post("/api/contact/remove", "carol").body;
    EXPECT_TRUE(partly.starts_with(R"({"error":"removed contact 'carol', but )")) << partly;
    EXPECT_EQ(stored_contacts().count("carol"), 0u);
    fs::remove_all(carol_channel);
}

// The names under which removal looks for a contact's media and channel files.
TEST_F(GuiServerTest, MediaAndChannelFileNames) {
    EXPECT_EQ(media_path("1700000000-12"), "velmora-default-media-1700000000-12.bin");
    EXPECT_EQ(media_path("a b/../c"), "velmora-default-media-a_b____c.bin");
    EXPECT_EQ(media_path("\xC3\xA9\xF0\x9F\x98\x80_x"), "velmora-default-media-___x.bin");  // one '_' per character
    EXPECT_EQ(offline_channel_path("0011223344556677", filled(0xab)),
              "velmora-default-offline-0011223344556677-abababababababab.bin");
    EXPECT_EQ(prekey_spares_path("0011223344556677", filled(0xab)),
              "velmora-default-offline-spare-0011223344556677-abababababababab.bin");
}

TEST_F(GuiServerTest, DisappearTimerIsSetReadAndParsedStrictly) {
    EXPECT_EQ(post("/api/disappear/get", "nobody").body, R"({"ttl":0})");  // any name, no timer yet
    EXPECT_EQ(post("/api/disappear/get", " \n").body, R"({"error":"need a contact"})");
    EXPECT_EQ(post("/api/disappear/set", "\n60").body, R"({"error":"need a contact"})");
    struct Case {
        const char* body;
        const char* answer;
    } cases[] = {
        {"alice\n+3600", R"({"ttl":3600})"},
        {"alice\n -5", R"({"ttl":0})"},
        {"alice\n1h", R"({"ttl":0})"},
        {"alice\n18446744073709551616", R"({"ttl":0})"},
        {"alice\n 18446744073709551615 ", R"({"ttl":18446744073709551615})"},
        {"alice", R"({"ttl":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post("/api/disappear/set", c.body).body, c.answer) << c.body;
        EXPECT_EQ(post("/api/disappear/get", "alice").body, c.answer) << c.body;
    }
    EXPECT_EQ(post("/api/disappear/set", " alice \n120").body, R"({"ttl":120})");
    EXPECT_EQ(disappear_timer("alice"), 120u);
    // A timer file that cannot be written: the error, not a ttl.
    std::filesystem::create_directory(disappear_path("eve"));
    const auto refused = post("/api/disappear/set", "eve\n60");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body.rfind(R"({"error":"cannot write disappearing-message timer )", 0), 0u) << refused.body;
}

TEST_F(GuiServerTest, HistoryListsEntriesInStoredOrder) {
    EXPECT_EQ(post("/api/history", "nobody").body, R"({"messages":[]})");
    EXPECT_EQ(post("/api/history", " ").body, R"({"error":"need a contact"})");
    write_history("bob", {
        {"hi \"there\"\n", 1'700'000'000'123, false},
        {"\x02" "1700000000-1\x02image/png", 1'700'000'001'000, true},
        {"", 0, false},
    });
    const std::string expected = R"({"messages":[)"
                                 R"({"sent":true,"ts":1700000000123,"text":"hi \"there\"\n"},)"
                                 R"({"sent":false,"ts":1700000001000,"text":"\u00021700000000-1\u0002image/png"},)"
                                 R"({"sent":true,"ts":0,"text":""}]})";
    EXPECT_EQ(post("/api/history", "bob\n").body, expected);
    // A history under a name that is no contact is listed all the same.
    EXPECT_EQ(stored_contacts().count("bob"), 0u);
}

}  // namespace
}  // namespace velmora
