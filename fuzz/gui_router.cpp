// The decisions the browser interface's server makes on a request head
// before any handler runs: which route a target names, whether the method is
// one that route takes, and whether the request may come from where its Host
// and Origin say. The source check is what keeps a web page the user visits
// (through a DNS name rebound to 127.0.0.1) from driving the interface.
//
// Input: u8 mode, then
//   0 (route): u8 method, then any target. The decision names the first
//     route of the table whose path is exactly the target's path (before the
//     first '?'; a "{id}" route takes one whole non-empty segment), or none;
//     a route without a handler answers as none; the method is allowed as the
//     route says (GET and HEAD, POST, or any); the query is what follows the
//     first '?'.
//   1 (source): u16 port, u8 flags (bit 0: a Host, bit 1: an Origin, bit 2:
//     a POST or upgrade, bit 3: HTTP/1.0), u8 Host length, Host, then the
//     Origin. Without a Host only HTTP/1.0 is served, and not with an Origin
//     to check. The verdict
//     is the one a reference reading of the rule gives: the Host is an IPv4
//     literal, a bracketed IPv6 literal (a zone after '%' allowed) or
//     "localhost" in any case, followed by ":" and the bound port in plain
//     decimal, or by nothing when the port is 80; an Origin, where one is
//     checked, is "http://" and the Host, in any case.
//   2 (built): u16 port, u8 host kind, 16 address bytes, u8 case mask, u8
//     port form, u8 origin form, u8 flags: a Host and Origin built from
//     parts whose verdict is known by construction.
#include <arpa/inet.h>

#include "fuzz_util.hpp"
#include "gui/router.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Route = 0, Source = 1, Built = 2 };
constexpr uint8_t kModes = 3;

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "get", "OPTIONS", ""};
constexpr size_t kMethodCount = std::size(kMethods);
constexpr std::string_view kParam = "{id}";

bool route_matches(std::string_view pattern, std::string_view path, std::string& param) {
    if (!pattern.ends_with(kParam)) return pattern == path;
    const std::string_view prefix = pattern.substr(0, pattern.size() - kParam.size());
    if (path.size() <= prefix.size() || !path.starts_with(prefix)) return false;
    param = std::string(path.substr(prefix.size()));
    return param.find('/') == std::string::npos;
}

void check_route(std::string_view target, std::string_view method) {
    const RouteDecision d = route_request(target, method);
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    FUZZ_CHECK(d.query == (mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1)));
    const Route* first = nullptr;
    std::string param;
    for (const Route& r : route_table()) {
        if (route_matches(r.path, path, param)) {
            first = &r;
            break;
        }
    }
    // A route with no handler, no task and no upgrade is not in this build.
    if (first == nullptr ||
        (first->handler == nullptr && first->task == nullptr && first->body != RouteBody::Upgrade)) {
        FUZZ_CHECK(d.kind == RouteDecision::Kind::NotFound);
        return;
    }
    FUZZ_CHECK(d.route == first && d.param == param);
    bool allowed = true;
    if (first->methods == RouteMethods::Get) allowed = method == "GET" || method == "HEAD";
    if (first->methods == RouteMethods::Post) allowed = method == "POST";
    FUZZ_CHECK(d.kind == (allowed ? RouteDecision::Kind::Handle : RouteDecision::Kind::MethodNotAllowed));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool parses(int family, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    unsigned char buf[16];
    return ::inet_pton(family, std::string(text).c_str(), buf) == 1;
}

bool reference_host(std::string_view host, uint16_t port) {
    if (host.find('\0') != std::string_view::npos) return false;  // no literal holds one
    std::optional<std::string_view> port_text;
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view literal = host.substr(1, close - 1);
        const size_t zone = literal.find('%');
        if (zone != std::string_view::npos) literal = literal.substr(0, zone);  // a zone is any text
        if (!parses(AF_INET6, literal)) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
        }
    } else {
        const size_t colon = host.find(':');
        const std::string_view name = host.substr(0, colon);
        if (!parses(AF_INET, name) && !iequals(name, "localhost")) return false;
        if (colon != std::string_view::npos) port_text = host.substr(colon + 1);
    }
    if (!port_text) return port == 80;
    return *port_text == std::to_string(port);
}

SourceVerdict reference_source(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                               bool needs_origin, uint16_t port, unsigned version) {
    // No browser leaves the Host out; HTTP/1.1 requires it, HTTP/1.0 not.
    if (!host) {
        if (version >= 11) return SourceVerdict::BadHost;
        return needs_origin && origin ? SourceVerdict::BadOrigin : SourceVerdict::Allowed;
    }
    if (!reference_host(*host, port)) return SourceVerdict::BadHost;
    if (needs_origin && origin && !(origin->starts_with("http://") && iequals(origin->substr(7), *host)))
        return SourceVerdict::BadOrigin;
    return SourceVerdict::Allowed;
}

void source(Input& in) {
    const uint16_t port = in.u16();
    const uint8_t flags = in.u8();
    const Bytes host_bytes = in.bytes(in.u8());
    const Bytes origin_bytes = in.rest();
    const std::string host(host_bytes.begin(), host_bytes.end());
    const std::string origin(origin_bytes.begin(), origin_bytes.end());
    const auto h = (flags & 1) ? std::optional<std::string_view>(host) : std::nullopt;
    const auto o = (flags & 2) ? std::optional<std::string_view>(origin) : std::nullopt;
    const bool needs = (flags & 4) != 0;
    const unsigned version = (flags & 8) != 0 ? 10 : 11;
    FUZZ_CHECK(check_request_source(h, o, needs, port, version) == reference_source(h, o, needs, port, version));
    // A Host, when there is one, is judged alike in both versions.
    if (h) FUZZ_CHECK(check_request_source(h, o, needs, port, 10) == check_request_source(h, o, needs, port, 11));
}

enum class HostKind : uint8_t { V4 = 0, V6 = 1, Localhost = 2, Name = 3, LocalhostSuffix = 4 };
enum class PortForm : uint8_t { Right = 0, Absent = 1, Other = 2, LeadingZero = 3, Plus = 4, Empty = 5 };
enum class OriginForm : uint8_t { None = 0, SameHost = 1, Https = 2, OtherHost = 3, NoScheme = 4 };

void built(Input& in) {
    const uint16_t port = in.u16();
    const auto kind = static_cast<HostKind>(in.u8() % 5);
    const auto address = in.array<16>();
    const uint8_t case_mask = in.u8();
    const auto port_form = static_cast<PortForm>(in.u8() % 6);
    const auto origin_form = static_cast<OriginForm>(in.u8() % 5);
    const bool needs = (in.u8() & 1) != 0;

    std::string name;
    char text[INET6_ADDRSTRLEN];
    switch (kind) {
        case HostKind::V4: name = ::inet_ntop(AF_INET, address.data(), text, sizeof text); break;
        case HostKind::V6: name = "[" + std::string(::inet_ntop(AF_INET6, address.data(), text, sizeof text)) + "]"; break;
        case HostKind::Localhost: name = "localhost"; break;
        case HostKind::Name: name = "rebound.example"; break;
        case HostKind::LocalhostSuffix: name = "localhost.example"; break;
    }
    for (size_t i = 0; i < name.size() && i < 8; ++i)
        if (case_mask >> i & 1) name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));

    std::string host = name;
    bool port_ok = false;
    switch (port_form) {
        case PortForm::Right: host += ":" + std::to_string(port); port_ok = true; break;
        case PortForm::Absent: port_ok = port == 80; break;
        case PortForm::Other: host += ":" + std::to_string(port ^ 1); break;
        case PortForm::LeadingZero: host += ":0" + std::to_string(port); break;
        case PortForm::Plus: host += ":+" + std::to_string(port); break;
        case PortForm::Empty: host += ":"; break;
    }
    const bool host_ok = kind != HostKind::Name && kind != HostKind::LocalhostSuffix && port_ok;

    std::string origin;
    bool origin_ok = true;
    switch (origin_form) {
        case OriginForm::None: break;
        case OriginForm::SameHost: origin = (case_mask & 1 ? "HTTP://" : "http://") + host; break;
        case OriginForm::Https: origin = "https://" + host; origin_ok = false; break;
        case OriginForm::OtherHost: origin = "http://rebound.example:" + std::to_string(port); origin_ok = false; break;
        case OriginForm::NoScheme: origin = host; origin_ok = false; break;
    }
    // The scheme is compared as written: only a lower-case one matches.
    if (origin_form == OriginForm::SameHost && (case_mask & 1)) origin_ok = false;
    const auto o = origin_form == OriginForm::None ? std::nullopt : std::optional<std::string_view>(origin);
    const SourceVerdict expected = !host_ok                           ? SourceVerdict::BadHost
                                   : needs && o && !origin_ok ? SourceVerdict::BadOrigin
                                                                      : SourceVerdict::Allowed;
    FUZZ_CHECK(check_request_source(std::string_view(host), o, needs, port) == expected);
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& fill) { out.push_back(written_seed(std::move(name), fill)); };
    auto route = [&](std::string name, uint8_t method, std::string_view target) {
        make(std::move(name), [&](ByteWriter& w) { w.u8(static_cast<uint8_t>(Mode::Route)).u8(method).bytes(target); });
    };
    route("route_index", 0, "/");
    route("route_post_with_query", 2, "/api/history?x=1?y");
    route("route_wrong_method", 3, "/api/whoami");
    route("route_media_id", 0, "/api/media/abc");
    route("route_trailing_slash", 0, "/api/whoami/");
    auto source_seed = [&](std::string name, uint16_t port, uint8_t flags, std::string_view host, std::string_view origin) {
        make(std::move(name), [&](ByteWriter& w) {
            w.u8(static_cast<uint8_t>(Mode::Source)).u16(port).u8(flags);
            w.u8(static_cast<uint8_t>(host.size())).bytes(host).bytes(origin);
        });
    };
    source_seed("source_loopback_post", 8088, 7, "127.0.0.1:8088", "http://127.0.0.1:8088");
    source_seed("source_ipv6_zone", 8088, 1, "[fe80::1%25eth0]:8088", "");
    source_seed("source_rebound_name", 8088, 1, "attacker.example:8088", "");
    source_seed("source_cross_origin", 8088, 7, "localhost:8088", "http://attacker.example");
    source_seed("source_port_80_absent", 80, 1, "LOCALHOST", "");
    source_seed("source_no_host", 8088, 2, "", "http://127.0.0.1:8088");
    source_seed("source_http10_no_host", 8088, 8, "", "");
    source_seed("source_http10_no_host_origin_checked", 8088, 14, "", "http://127.0.0.1:8088");
    // Once passed as the literal before its NUL.
    source_seed("regress_host_with_nul", 8088, 1, std::string_view("[fe80::1\0:/%0]:8088", sizeof "[fe80::1\0:/%0]:8088" - 1), "");
    make("built_v4_right_port", [&](ByteWriter& w) {
        w.u8(static_cast<uint8_t>(Mode::Built)).u16(8088).u8(0).bytes(Bytes{127, 0, 0, 1}).bytes(Bytes(12, 0));
        w.u8(0).u8(0).u8(1).u8(1);
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Route: {
            const std::string_view method = kMethods[in.u8() % kMethodCount];
            const Bytes target = in.rest();
            check_route(std::string_view(reinterpret_cast<const char*>(target.data()), target.size()), method);
            break;
        }
        case Mode::Source: source(in); break;
        case Mode::Built: built(in); break;
    }
    return 0;
}
