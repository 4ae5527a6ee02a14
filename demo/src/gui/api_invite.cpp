/*
 * Turns the JSON API's invite and rotation requests into calls of the invite and rotation clients,
 * and turns their results into JSON answers. Text bodies are trimmed first, and the invite request
 * is split into relay, invite and name. A missing field or an empty relay is answered with a
 * handled error before any client call. Each caught exception becomes a handled error, 400 or 503,
 * except in invite creation, where anything but a busy profile is 500. Only the QR route is
 * synchronous: it validates the d= hex value and renders it as SVG.
 */
#include "gui/api_invite.hpp"

#include <exception>
#include <vector>

#include "gui/qr_svg.hpp"
#include "invites/invite_client.hpp"
#include "rotation/rotate_client.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNeedRelayInviteName = "need relay, invite and name";
constexpr std::string_view kNeedRelay = "need a relay address";
constexpr std::string_view kBadQrData = "bad qr data";
constexpr std::string_view kCannotEncodeQr = "could not encode QR";
constexpr std::string_view kDataParam = "d=";
constexpr unsigned kStoreFailureStatus = 500;

// ASCII hex digits of either case only.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string_view> qr_data_param(std::string_view query) {
    // substr with npos takes the whole rest, so the last piece needs no special case: for
    // "x=1&d=0aF" the second pass returns 0aF.
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // The first d= piece settles the answer: if its value is empty, longer than 8192 or not
        // all hex, no later piece is tried.
        if (piece.starts_with(kDataParam)) {
            const std::string_view value = piece.substr(kDataParam.size());
            if (value.empty() || value.size() > kMaxQrDataSize) return std::nullopt;
            for (const char c : value)
                if (!is_hex_digit(c)) return std::nullopt;
            return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

asio::awaitable<HttpAnswer> api_invite_create() {
    try {
        // The profile lock is held while create_invite_hex runs and is released when the try block
        // ends.
        const ProfileLock lock = co_await lock_profile();
        co_return json_answer("{\"invite\":" + json_quote(create_invite_hex(lock)) + "}");
    } catch (const std::exception& e) {
        // The invite could never be accepted without its secret: a failure of
        // ours, not of the request.
        HttpAnswer answer = handled_error(e);
        // handled_error has already made a busy profile 503; only the other failures are raised to
        // 500.
        if (error_kind(e) != ErrorKind::ProfileBusy) answer.status = kStoreFailureStatus;
        co_return answer;
    }
}

HttpAnswer api_invite_qr(std::string_view query) {
    const auto data = qr_data_param(query);
    // Both refusals are plain text, not the JSON error object the other handlers use.
    if (!data) return body_refusal(400, kBadQrData);
    const auto modules = qr_encode_text(*data);
    if (!modules) return body_refusal(400, kCannotEncodeQr);
    return HttpAnswer{200, std::string(kSvgContentType), qr_svg(*modules), {}};
}

asio::awaitable<HttpAnswer> api_invite_request(std::string body) {
    // With 3 fields the name keeps any later line feeds; a body with fewer than two line feeds
    // gives fewer than 3 pieces and a handled error.
    const std::vector<std::string_view> fields = split_fields(body, 3);
    if (fields.size() < 3) co_return handled_error(kNeedRelayInviteName);
    try {
        const InviteRequestResult result = co_await invite_request(
            std::string(trim_field(fields[0])), std::string(trim_field(fields[1])), std::string(trim_field(fields[2])));
        co_return json_answer("{\"peer\":" + json_quote(result.creator_fingerprint) +
                              ",\"sas\":" + json_quote(result.safety_emoji) + "}");
    } catch (const std::exception& e) {
        co_return handled_error(e);
    }
}

asio::awaitable<HttpAnswer> api_invite_accept(std::string body) {
    const std::string relay(trim_field(body));
    // Because the body is trimmed first, a body of only white space counts as no relay.
    if (relay.empty()) co_return handled_error(kNeedRelay);
    try {
        const AcceptedInvites result = co_await invite_accept_pending(relay);
        std::string items;
        for (const AcceptedInvite& a : result.accepted) {
            if (!items.empty()) items.push_back(',');
            items += "{\"name\":" + json_quote(a.contact) + ",\"sas\":" + json_quote(a.safety_emoji) + "}";
        }
        // What was refused comes with what was accepted, still 200: those
        // friends are contacts now and the page must announce them.
        std::string error;
        // Refusals are joined with "; " into one error string, which is added only when at least
        // one refusal exists.
        for (const std::string& e : result.refused) error += (error.empty() ? "" : "; ") + e;
        const std::string error_field = error.empty() ? "" : ",\"error\":" + json_quote(error);
        co_return json_answer("{\"accepted\":[" + items + "]" + error_field + "}");
    } catch (const std::exception& e) {
        co_return handled_error(e);
    }
}

asio::awaitable<HttpAnswer> api_rotate(std::string body) {
    const std::string relay(trim_field(body));
    if (relay.empty()) co_return handled_error(kNeedRelay);
    try {
        const RotationResult result = co_await rotate_identity(relay);
        // notified is written as a bare JSON number, not a quoted string.
        co_return json_answer("{\"new\":" + json_quote(result.fingerprint) +
                              ",\"notified\":" + std::to_string(result.notified) + "}");
    } catch (const std::exception& e) {
        co_return handled_error(e);
    }
}

asio::awaitable<HttpAnswer> api_rotate_check(std::string body) {
    const std::string relay(trim_field(body));
    if (relay.empty()) co_return handled_error(kNeedRelay);
    try {
        const std::vector<AppliedRotation> applied = co_await rotate_check(relay);
        std::string items;
        for (const AppliedRotation& a : applied) {
            if (!items.empty()) items.push_back(',');
            items += "{\"name\":" + json_quote(a.contact) + ",\"new\":" + json_quote(a.fingerprint) + "}";
        }
        co_return json_answer("{\"applied\":[" + items + "]}");
    } catch (const std::exception& e) {
        co_return handled_error(e);
    }
}

}  // namespace velmora
