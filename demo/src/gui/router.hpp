// The browser interface's route table and the decisions made on a request
// before any handler runs: which route a path names, whether the method is
// one the route takes, how much body it reads, and whether the request may
// come from where it says it comes from. Plain text in, decisions out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/answer.hpp"

namespace velmora {

// A request as a handler sees it.
struct GuiRequest {
    std::string param;  // the path segment of a route with a parameter
    std::string query;  // what follows '?' in the target, without it
    std::string body;   // whole; valid UTF-8 for a text route
};
using GuiHandler = HttpAnswer (*)(const GuiRequest&);
// A handler whose work is long (relay traffic, each request with its proof of
// work): the server runs it away from the connections, on its work pool.
using GuiTask = boost::asio::awaitable<HttpAnswer> (*)(GuiRequest);

enum class RouteMethods : uint8_t { Get, Post, Any };
// Text: read whole, must be UTF-8. Binary: read whole, unchecked. None and
// Ignored: the handler never looks at it.
enum class RouteBody : uint8_t { None, Ignored, Text, Binary, Upgrade };

inline constexpr uint64_t kBodyLimit = 2'097'152;
// A 16 MiB media item plus the largest header of its upload frame.
inline constexpr uint64_t kMediaBodyLimit = 16'777'216 + (2 + 65'535 + 1 + 1 + 255);

struct Route {
    std::string_view path;  // "{id}" stands for one whole, non-empty path segment
    RouteMethods methods;
    RouteBody body;
    GuiHandler handler;  // null with no task: not in this build, answered 404; for Upgrade: the server hands the connection over
    uint64_t body_limit = kBodyLimit;
    GuiTask task = nullptr;  // set instead of handler for long work
};

// The 22 routes in the order of registration.
std::span<const Route> route_table();

struct RouteDecision {
    enum class Kind : uint8_t { NotFound, MethodNotAllowed, Handle };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;
    std::string param;
    std::string query;
};
// Exact, case-sensitive match of the target's path (the part before '?'):
// no prefix match, no trailing-slash redirect, no percent-decoding.
RouteDecision route_request(std::string_view target, std::string_view method);

// "GET,HEAD" or "POST".
std::string_view allow_header(const Route& route);

// Where a request may come from. The server answers on every interface it is
// bound to without authentication, so a web page the user visits must not be
// able to drive it: a Host must be an IP literal or localhost with the bound
// port (a DNS name could be rebound to 127.0.0.1), and a POST or upgrade that
// carries an Origin must come from the page at that very Host. A browser
// always sends a Host, so an HTTP/1.0 request without one (where HTTP/1.0
// allows that) is no page's and is served; one that also carries an Origin
// to check has nothing to match it against and is refused.
enum class SourceVerdict : uint8_t { Allowed, BadHost, BadOrigin };
// `host`: the request's one Host field, absent when it has none (a request
// with two is refused before this). `http_version`: 10 or 11.
SourceVerdict check_request_source(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                                   bool needs_origin_check, uint16_t bound_port, unsigned http_version = 11);
std::string_view source_refusal_text(SourceVerdict verdict);

// Whether a GET of the JSON API or of a stored media file may be answered,
// by the request's Sec-Fetch-Site: a browser names there who asked. Another
// site's page (or a page at another port of this host, which a browser calls
// the same site) may not read a photo or a profile's data through an image
// or a script it embeds. The page itself asks from its own origin, a typed
// address is "none", and a client that is no browser sends none at all.
bool fetch_site_allowed(std::optional<std::string_view> sec_fetch_site);
// Paths of the JSON API, and of stored media.
bool is_api_path(std::string_view target);
bool is_media_path(std::string_view target);

}  // namespace velmora
