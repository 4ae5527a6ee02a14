// The JSON API's invite and rotation handlers: making an invite and showing
// it as a QR code, answering someone's invite, completing the friend requests
// that arrived, rotating the identity and applying contacts' rotations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/answer.hpp"

namespace velmora {

inline constexpr size_t kMaxQrDataSize = 8192;
inline constexpr std::string_view kSvgContentType = "image/svg+xml";

// The value of the first "d=" piece of a query (pieces split at '&'); absent
// when there is none, or when that value is not 1 to 8192 ASCII hex digits.
// Later pieces are never looked at, another "d=" included.
std::optional<std::string_view> qr_data_param(std::string_view query);

// POST /api/invite/create: {"invite":…}; 500 when the invite's secret
// cannot be kept in the invites store. Waits for the profile lock.
boost::asio::awaitable<HttpAnswer> api_invite_create();
// GET /api/invite/qr?d=<hex>: the SVG symbol of the hex text as it stands.
HttpAnswer api_invite_qr(std::string_view query);
// POST /api/invite/request, body "relay\ninvite\nname": {"peer":…,"sas":…}.
boost::asio::awaitable<HttpAnswer> api_invite_request(std::string body);
// POST /api/invite/accept, body the relay: {"accepted":[{"name":…,"sas":…},…]}:
// the invites completed by this call, each once.
boost::asio::awaitable<HttpAnswer> api_invite_accept(std::string body);
// POST /api/rotate, body the relay: {"new":…,"notified":…}.
boost::asio::awaitable<HttpAnswer> api_rotate(std::string body);
// POST /api/rotate/check, body the relay: {"applied":[{"name":…,"new":…},…]}.
boost::asio::awaitable<HttpAnswer> api_rotate_check(std::string body);

}  // namespace velmora
