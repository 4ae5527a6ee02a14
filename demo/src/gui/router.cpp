#include "gui/router.hpp"

#include <array>

#include <boost/asio/ip/address.hpp>

#include "gui/api_invite.hpp"
#include "gui/api_media.hpp"
#include "gui/api_offline.hpp"
#include "gui/api_profile.hpp"
#include "gui/page.hpp"

namespace velmora {

namespace {

using M = RouteMethods;
using B = RouteBody;

// A row that sets a task must also give body_limit, because the task field follows it in Route;
// this names the usual limit for those rows.
constexpr uint64_t kLimit = kBodyLimit;

// The live-chat socket has neither handler nor task: the server hands its
// connection over to the WebSocket session. Routes whose work talks to the
// relay (every request there carries its proof of work) are tasks, run off
// the connections.
const std::array<Route, 22> kRoutes = {{
    {"/", M::Get, B::None, [](const GuiRequest&) { return serve_index(); }},
    {"/favicon.svg", M::Get, B::None, [](const GuiRequest&) { return serve_favicon(); }},
    {"/api/whoami", M::Get, B::None, [](const GuiRequest&) { return api_whoami(); }},
    {"/api/config", M::Get, B::None, [](const GuiRequest&) { return api_config(); }},
    {"/api/contacts", M::Get, B::None, [](const GuiRequest&) { return api_contacts(); }},
    {"/api/invite/create", M::Post, B::Ignored, nullptr, kLimit, [](GuiRequest) { return api_invite_create(); }},
    {"/api/invite/qr", M::Get, B::None, [](const GuiRequest& r) { return api_invite_qr(r.query); }},
    {"/api/invite/request", M::Post, B::Text, nullptr, kLimit,
     [](GuiRequest r) { return api_invite_request(std::move(r.body)); }},
    {"/api/invite/accept", M::Post, B::Text, nullptr, kLimit,
     [](GuiRequest r) { return api_invite_accept(std::move(r.body)); }},
    {"/api/offline/send", M::Post, B::Text, nullptr, kLimit,
     [](GuiRequest r) { return api_offline_send(std::move(r.body)); }},
    {"/api/offline/poll", M::Post, B::Text, nullptr, kLimit,
     [](GuiRequest) { return api_offline_poll(); }},
    {"/api/media/send", M::Post, B::Binary, nullptr, kMediaBodyLimit,
     [](GuiRequest r) { return api_media_send(std::move(r.body)); }},
    {"/api/media/{id}", M::Get, B::None, nullptr, kLimit,
     [](GuiRequest r) { return api_media_get(std::move(r.param)); }},
    {"/api/history", M::Post, B::Text, [](const GuiRequest& r) { return api_history(r.body); }},
    {"/api/sas", M::Post, B::Text, [](const GuiRequest& r) { return api_sas(r.body); }},
    {"/api/verify", M::Post, B::Text, nullptr, kLimit, [](GuiRequest r) { return api_verify(std::move(r.body)); }},
    {"/api/contact/remove", M::Post, B::Text, nullptr, kLimit,
     [](GuiRequest r) { return api_contact_remove(std::move(r.body)); }},
    {"/api/disappear/get", M::Post, B::Text, [](const GuiRequest& r) { return api_disappear_get(r.body); }},
    {"/api/disappear/set", M::Post, B::Text, [](const GuiRequest& r) { return api_disappear_set(r.body); }},
    {"/api/rotate", M::Post, B::Text, nullptr, kLimit,
     [](GuiRequest r) { return api_rotate(std::move(r.body)); }},
    {"/api/rotate/check", M::Post, B::Text, nullptr, kLimit,
     [](GuiRequest r) { return api_rotate_check(std::move(r.body)); }},
    {"/ws", M::Any, B::Upgrade, nullptr},
}};

// Only a trailing "{id}" is recognised: match_path tests the pattern with ends_with.
constexpr std::string_view kParam = "{id}";

// The parameter when `path` matches `pattern`; empty optional otherwise.
std::optional<std::string_view> match_path(std::string_view pattern, std::string_view path) {
    // An empty string_view means a match without a parameter, which differs from nullopt, meaning
    // no match.
    if (!pattern.ends_with(kParam)) {
        if (pattern == path) return std::string_view();
        return std::nullopt;
    }
    // Example: "/api/media/{id}" gives the prefix "/api/media/". "/api/media/abc" yields "abc".
    // "/api/media/" fails on its empty segment, and "/api/media/a/b" fails on its slash.
    const std::string_view prefix = pattern.substr(0, pattern.size() - kParam.size());
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string_view segment = path.substr(prefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
    return segment;
}

// Folds only the letters A to Z; every other byte must match exactly, so no locale takes part.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The port as a browser writes it: plain decimal, no sign, no leading zero.
bool is_port_of(std::string_view text, uint16_t port) { return text == std::to_string(port); }

bool host_allowed(std::string_view host, uint16_t bound_port) {
    // The address parsers read C strings: a NUL would end the text there and
    // pass "127.0.0.1\0.evil.example" as the literal in front of it.
    if (host.find('\0') != std::string_view::npos) return false;
    std::string_view name;
    std::optional<std::string_view> port;
    // The literal between the brackets must parse as IPv6; after ']' only nothing, or ':' followed
    // by a port, is accepted.
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
        if (ec) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        // Without a colon, substr up to npos takes the whole host as the name, and no port is set.
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port = host.substr(colon + 1);
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v4(std::string(name), ec);
        // A name that is not an IPv4 literal passes only as "localhost" in any letter case.
        if (ec && !ascii_iequals(name, "localhost")) return false;
    }
    // A browser leaves the port out only when it is the scheme's default.
    if (!port) return bound_port == 80;
    return is_port_of(*port, bound_port);
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

// The query is kept in the decision whatever the outcome, NotFound included.
RouteDecision route_request(std::string_view target, std::string_view method) {
    RouteDecision decision;
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    if (mark != std::string_view::npos) decision.query = std::string(target.substr(mark + 1));
    for (const Route& route : kRoutes) {
        // Static paths never overlap the parameter route's segment in a way
        // that matters: "/api/media/send" is registered before "{id}" and wins.
        const auto param = match_path(route.path, path);
        if (!param) continue;
        // A row with neither handler nor task, other than the upgrade, ends the search as
        // NotFound; later rows are not tried.
        if (route.handler == nullptr && route.task == nullptr && route.body != RouteBody::Upgrade)
            return decision;  // not in this build: 404
        decision.route = &route;
        decision.param = std::string(*param);
        bool allowed = false;
        switch (route.methods) {
            // HEAD is accepted wherever GET is.
            case RouteMethods::Get: allowed = method == "GET" || method == "HEAD"; break;
            case RouteMethods::Post: allowed = method == "POST"; break;
            case RouteMethods::Any: allowed = true; break;
        }
        decision.kind = allowed ? RouteDecision::Kind::Handle : RouteDecision::Kind::MethodNotAllowed;
        return decision;
    }
    return decision;
}

std::string_view allow_header(const Route& route) { return route.methods == RouteMethods::Post ? "POST" : "GET,HEAD"; }

SourceVerdict check_request_source(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                   bool needs_origin_check, uint16_t bound_port, unsigned http_version) {
    // Versions 11 and up must name a Host.
    if (!host) {
        if (http_version >= 11) return SourceVerdict::BadHost;
        return needs_origin_check && origin ? SourceVerdict::BadOrigin : SourceVerdict::Allowed;
    }
    if (!host_allowed(*host, bound_port)) return SourceVerdict::BadHost;
    if (needs_origin_check && origin) {
        constexpr std::string_view kScheme = "http://";
        if (!origin->starts_with(kScheme) || !ascii_iequals(origin->substr(kScheme.size()), *host))
            return SourceVerdict::BadOrigin;
    }
    return SourceVerdict::Allowed;
}

// An absent header passes; any value other than "same-origin" or "none", "same-site" included, is
// refused.
bool fetch_site_allowed(std::optional<std::string_view> sec_fetch_site) {
    if (!sec_fetch_site) return true;
    return ascii_iequals(*sec_fetch_site, "same-origin") || ascii_iequals(*sec_fetch_site, "none");
}

// The query is cut off first, so "/api/whoami?x=1" counts as an API path.
bool is_api_path(std::string_view target) { return target.substr(0, target.find('?')).starts_with("/api/"); }

bool is_media_path(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    // The upload route shares the prefix and is excluded, leaving only the fetches of stored
    // items.
    return path.starts_with("/api/media/") && path != "/api/media/send";
}

std::string_view source_refusal_text(SourceVerdict verdict) {
    switch (verdict) {
        case SourceVerdict::BadHost: return "forbidden: the Host header must be an IP address or localhost with this server's port";
        case SourceVerdict::BadOrigin: return "forbidden: cross-origin request";
        case SourceVerdict::Allowed: break;
    }
    // Allowed has no refusal text and gets an empty one.
    return "";
}

}  // namespace velmora
