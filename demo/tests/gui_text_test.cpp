// The browser interface's text rules without a server: JSON quoting, field
// splitting, the refusal texts, the route table and the request-source check.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gui/answer.hpp"
#include "gui/router.hpp"

namespace velmora {
namespace {

// The expected outputs keep every byte at or above 0x20 unchanged, including DEL, multibyte UTF-8,
// the solidus and "</script>", and escape only the quote, the backslash and the C0 controls; among
// the controls only tab, line feed and carriage return get short forms.
TEST(JsonQuote, EscapesQuoteBackslashAndControlsOnly) {
    struct Case {
        std::string in, out;
    };
    std::string all_controls, all_controls_quoted;
    for (int c = 0; c < 0x20; ++c) {
        all_controls.push_back(static_cast<char>(c));
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        all_controls_quoted += c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : buf;
    }
    const std::vector<Case> cases = {
        {"", "\"\""},
        {std::string("a\"\\\t\x01", 5), R"("a\"\\\t\u0001")"},
        {"\xC3\xA9/\xE2\x82\xAC", "\"\xC3\xA9/\xE2\x82\xAC\""},  // é, solidus, euro sign unchanged
        {"\b\f", R"("\u0008\u000c")"},                          // not \b and \f
        {"\x1F\x7F", "\"\\u001f\x7F\""},                        // DEL is copied
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029 copied
        {"\x02" "1700000000-1\x02image/png", R"("\u00021700000000-1\u0002image/png")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"line\r\nnext", R"("line\r\nnext")"},
        {all_controls, "\"" + all_controls_quoted + "\""},
        {"\xF0\x9F\x94\x92 </script>", "\"\xF0\x9F\x94\x92 </script>\""},
    };
    // Streaming c.in names the failing case, printing its raw bytes, controls included.
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

// split_fields splits at no more than fields minus one line feeds, and the last piece keeps the
// rest of the body with any further line feeds; "alice\n3600\n" with 2 fields gives "alice" and
// "3600\n".
TEST(TextBody, SplitAtTheFirstLineFeedsOnly) {
    struct Case {
        std::string body;
        size_t fields;
        std::vector<std::string> pieces;
    };
    // A body with too few line feeds gives fewer pieces, not empty padding: "" with 3 fields gives
    // one empty piece, while "\n\n" gives three.
    const std::vector<Case> cases = {
        {"alice", 1, {"alice"}},
        {"alice\nbob", 1, {"alice\nbob"}},  // one field: the whole body
        {"alice", 2, {"alice"}},            // the second piece is missing
        {"alice\n", 2, {"alice", ""}},
        {"alice\n3600\n", 2, {"alice", "3600\n"}},
        {"bob\n1\nhello\nworld\n", 3, {"bob", "1", "hello\nworld\n"}},
        {"bob\r\n0\r\nhi", 3, {"bob\r", "0\r", "hi"}},  // only "\n" splits
        {"\n\n", 3, {"", "", ""}},
        {"", 3, {""}},
    };
    for (const auto& c : cases) {
        // The result is copied into a vector of strings so that gtest compares the pieces by
        // content, whatever range type split_fields returns.
        const auto got = split_fields(c.body, c.fields);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces) << c.body;
    }
}

// Only decimal digits after at most one leading plus count; an empty digit run, a minus, spaces, a
// unit, an exponent, a full-width digit or a value above 18446744073709551615 all give 0, the same
// result as "0".
TEST(TextBody, SecondsAreAnUnsignedDecimalWithOptionalPlusElseZero) {
    struct Case {
        std::string text;
        uint64_t seconds;
    };
    const std::vector<Case> cases = {
        {"3600", 3600},
        {"+3600", 3600},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"", 0},
        {"+", 0},
        {"-5", 0},
        {"1h", 0},
        {"1 0", 0},
        {"++1", 0},
        {"1e3", 0},
        {"\xEF\xBC\x91", 0},  // a full-width digit is no digit
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_or_zero(c.text), c.seconds) << c.text;
}

// With a length, the UTF-8 text reports an invalid sequence of that many bytes from the index;
// without one it reports an incomplete sequence from that index.
TEST(TextBody, RefusalTexts) {
    EXPECT_EQ(body_too_long_text(), "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(body_not_utf8_text(Utf8Error{4, 2}),
              "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 2 bytes from index 4");
    EXPECT_EQ(body_not_utf8_text(Utf8Error{7, std::nullopt}),
              "Request body didn't contain valid UTF-8: incomplete utf-8 byte sequence from index 7");
}

// A handled error is status 400 JSON with the message escaped as json_quote does. A missing prekey
// instead gets 200 with need_pcs and the contact escaped as given, so "bob\n" comes back as
// "bob\n" escaped. Only the ErrorKind decides: the second send has the same message prefix but
// kind Other and gets 400.
TEST(Answers, ConventionsOfTheJsonApi) {
    EXPECT_EQ(handled_error("need a contact"),
              (HttpAnswer{400, "application/json", R"({"error":"need a contact"})", {}}));
    EXPECT_EQ(handled_error(std::runtime_error("bad \"x\"")),
              (HttpAnswer{400, "application/json", R"({"error":"bad \"x\""})", {}}));
    // Only a send that found no prekey asks for the reduced-security send,
    // whatever other failures say.
    EXPECT_EQ(send_failure_answer("no_prekey: 'bob' must come online to publish prekeys", ErrorKind::NoPrekey, "bob\n"),
              (HttpAnswer{200, "application/json", R"({"need_pcs":true,"contact":"bob\n"})", {}}));
    EXPECT_EQ(send_failure_answer("no_prekey: relay said so", ErrorKind::Other, "bob"),
              (HttpAnswer{400, "application/json", R"({"error":"no_prekey: relay said so"})", {}}));
    // A plain exception that carries no kind counts as Other.
    EXPECT_EQ(error_kind(std::runtime_error("x")), ErrorKind::Other);
    EXPECT_EQ(error_kind(Error("no_prekey: x", ErrorKind::NoPrekey)), ErrorKind::NoPrekey);
}

// Paths are also gathered into a set, so a duplicated path shrinks the set below 22 and fails even
// when the table length is right.
TEST(Routes, TwentyTwoDistinctPathsWithTheirMethods) {
    const auto table = route_table();
    ASSERT_EQ(table.size(), 22u);
    std::set<std::string_view> paths;
    for (const Route& r : table) paths.insert(r.path);
    EXPECT_EQ(paths.size(), 22u);
    EXPECT_EQ(table.front().path, "/");
    EXPECT_EQ(table.back().path, "/ws");
    for (const Route& r : table) {
        // Only /api/media/send has the larger body limit of 16,843,010 bytes; every other route
        // allows 2,097,152 bytes.
        const uint64_t limit = r.path == "/api/media/send" ? 16'843'010u : 2'097'152u;
        EXPECT_EQ(r.body_limit, limit) << r.path;
    }
}

// The path ends at the first question mark, and the rest becomes the query unparsed; a trailing
// slash makes another path, so "/api/config/?a" is not found.
TEST(Routes, QueryIsNotPartOfThePath) {
    const auto q = route_request("/api/config?a=1&b", "GET");
    EXPECT_EQ(q.kind, RouteDecision::Kind::Handle);
    EXPECT_EQ(q.query, "a=1&b");
    EXPECT_EQ(route_request("/api/config/?a", "GET").kind, RouteDecision::Kind::NotFound);
}

// Host must name the bound port exactly, in plain decimal after one colon, or leave it out only
// when the port is 80. The only name accepted is localhost in any letter case, and addresses only
// as full dotted IPv4 or bracketed IPv6, so shortened, hex, unbracketed or suffixed forms fail.
TEST(RequestSource, HostMustBeAnIpLiteralOrLocalhostWithTheBoundPort) {
    struct Case {
        std::optional<std::string> host;
        uint16_t port;
        bool allowed;
    };
    // The explicit lengths 28 and 15 count the bytes after each NUL, so the whole text reaches
    // check_request_source.
    const std::vector<Case> cases = {
        {"127.0.0.1:8088", 8088, true},
        {"localhost:8088", 8088, true},
        {"LocalHost:8088", 8088, true},
        {"[::1]:8088", 8088, true},
        {"192.168.1.20:8088", 8088, true},  // an interface of a LAN bind
        {"[fe80::1]:8088", 8088, true},
        {"127.0.0.1", 80, true},  // the default port is left out
        {"localhost", 80, true},
        {"127.0.0.1", 8088, false},
        {"127.0.0.1:80", 8088, false},
        {"127.0.0.1:08088", 8088, false},
        {"127.0.0.1:+8088", 8088, false},
        {"127.0.0.1:", 8088, false},
        {"localhost.:8088", 8088, false},
        {"evil.example:8088", 8088, false},
        {"127.0.0.1.nip.io:8088", 8088, false},
        {"sub.localhost:8088", 8088, false},
        {"127.1:8088", 8088, false},
        {"0x7f.0.0.1:8088", 8088, false},
        {"::1:8088", 8088, false},
        {"[::1:8088", 8088, false},
        {"[::1]8088", 8088, false},
        {"[evil]:8088", 8088, false},
        // A NUL ends the text for the address parsers, not for the rule.
        {std::string("127.0.0.1\0.evil.example:8088", 28), 8088, false},
        {std::string("[::1\0evil]:8088", 15), 8088, false},
        {std::string("localhost:8088\0", 15), 8088, false},
        {"", 8088, false},
        {std::nullopt, 8088, false},
    };
    for (const auto& c : cases) {
        const auto host = c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
        // Origin is absent, so only the Host rule decides here; an empty Host is refused like a
        // missing one.
        EXPECT_EQ(check_request_source(host, std::nullopt, true, c.port) == SourceVerdict::Allowed, c.allowed)
            << c.host.value_or("(none)");
    }
}

TEST(RequestSource, OriginWhenPresentMustBeThePageAtThatHost) {
    struct Case {
        std::optional<std::string> origin;
        bool checked;
        SourceVerdict verdict;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, SourceVerdict::Allowed},  // curl sends none
        {"http://localhost:8088", true, SourceVerdict::Allowed},
        {"http://LOCALHOST:8088", true, SourceVerdict::Allowed},
        {"http://127.0.0.1:8088", true, SourceVerdict::BadOrigin},  // another origin than the Host names
        {"https://localhost:8088", true, SourceVerdict::BadOrigin},
        {"http://localhost:8088/", true, SourceVerdict::BadOrigin},
        {"null", true, SourceVerdict::BadOrigin},
        {"", true, SourceVerdict::BadOrigin},
        {"http://evil.example", true, SourceVerdict::BadOrigin},
        {"http://evil.example", false, SourceVerdict::Allowed},  // a GET is not checked
    };
    for (const auto& c : cases) {
        const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
        // The Host is fixed to localhost:8088 on port 8088, which passes the Host rule, so each
        // verdict comes from the Origin alone.
        EXPECT_EQ(check_request_source("localhost:8088", origin, c.checked, 8088), c.verdict)
            << c.origin.value_or("(none)");
    }
}

}  // namespace
}  // namespace velmora
