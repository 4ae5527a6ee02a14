// What the browser interface's handlers answer and the text rules they share:
// JSON string quoting, the answer and error conventions of the JSON API, the
// refusal texts of request bodies, and how a text body splits into fields.
// Everything here is plain text in, text out: no sockets.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "utf8.hpp"

namespace velmora {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// No answer of the interface may be shown in another site's frame: a page
// that framed it could lure the user's click onto its buttons ("mark
// verified"). Every answer carries both the policy (in its own policy, or
// alone) and the older header.
inline constexpr std::string_view kFrameAncestorsNone = "frame-ancestors 'none'";
inline constexpr std::string_view kFrameOptionsDeny = "DENY";

// What every answer of the JSON API and the media route carries: its type is
// never guessed, it is never kept in a cache, and no address of the page goes
// with the requests it leads to. A stored photo or video is another site's
// to embed neither: only pages of this very origin may load it.
inline constexpr std::string_view kNosniffValue = "nosniff";
inline constexpr std::string_view kNoReferrer = "no-referrer";
inline constexpr std::string_view kNoStore = "no-store";
inline constexpr std::string_view kSameOriginOnly = "same-origin";

// One answer to one request, before HTTP framing.
struct HttpAnswer {
    unsigned status = 200;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers, in order

    bool operator==(const HttpAnswer&) const = default;
};

// The JSON string literal of a text, quotes included: '"', '\' and the
// control characters below U+0020 are escaped (\t, \n, \r, else \u00xx in
// lower-case hex); everything else, U+007F, U+2028 and '/' included, is copied.
std::string json_quote(std::string_view text);

// Status 200, application/json, the compact body as given.
HttpAnswer json_answer(std::string body);
// A handled error: status 400, application/json, {"error":"<text>"}.
HttpAnswer handled_error(std::string_view text);
// A failing operation as a handled error: its own message only, not its
// causes. A profile held by another process past the wait's limit
// (ErrorKind::ProfileBusy) is status 503 instead: the request may succeed later.
HttpAnswer handled_error(const std::exception& failure);
// A failed store-and-forward send: the page is asked to confirm a send
// without a prekey when the contact had none (ErrorKind::NoPrekey), a
// handled error otherwise (503 for ErrorKind::ProfileBusy, as above).
HttpAnswer send_failure_answer(std::string_view error_text, ErrorKind kind, std::string_view contact);

// The answer with X-Frame-Options "DENY" and, unless it carries a content
// security policy of its own, one of kFrameAncestorsNone alone.
void forbid_framing(HttpAnswer& answer);

// The answer with the headers every API answer carries (X-Content-Type-Options,
// Referrer-Policy, Cache-Control), and with `media` Cross-Origin-Resource-Policy
// too; those it carries already are kept as they are.
void protect_api_answer(HttpAnswer& answer, bool media);

// Empty-bodied answers of the router.
HttpAnswer empty_answer(unsigned status);
// A plain-text refusal of a request body (413 and 400).
HttpAnswer body_refusal(unsigned status, std::string_view text);

// "Failed to buffer the request body: length limit exceeded".
std::string body_too_long_text();
// "Failed to buffer the request body: <reason>".
std::string body_unreadable_text(std::string_view reason);
// "Request body didn't contain valid UTF-8: <where the first bad sequence is>".
std::string body_not_utf8_text(const Utf8Error& error);

// A field of a text body without its leading and trailing Unicode white space.
std::string_view trim_field(std::string_view text);
// Splits a body at its first line feeds ("\n" only) into at most `fields`
// pieces: the last piece keeps the rest of the body, later line feeds
// included. Fewer pieces come back when the body has fewer line feeds.
std::vector<std::string_view> split_fields(std::string_view body, size_t fields);

// An unsigned 64-bit decimal with an optional leading "+" and nothing else;
// anything else, or a value above 2^64 - 1, reads as 0.
uint64_t seconds_or_zero(std::string_view text);

}  // namespace velmora
