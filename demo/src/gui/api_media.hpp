// The JSON API's media handlers: a photo or video sent to a contact through
// the relay (encrypted in chunks, each deposited at a location of its own,
// then the descriptor as a store-and-forward message), and a stored media
// file served back to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bytes.hpp"
#include "gui/answer.hpp"

namespace velmora {

inline constexpr uint64_t kMaxUploadMediaSize = 16'777'216;  // 16 MiB
inline constexpr uint64_t kMediaExpirySeconds = 1'209'600;    // 14 days
inline constexpr uint8_t kUploadForceByte = 1;
inline constexpr std::string_view kNosniff = "nosniff";

// The upload frame (big-endian): u16 name length, the contact name, the force
// byte, u8 MIME type length, the MIME type, then the media bytes. The views
// point into the body it was read from.
struct MediaUploadFrame {
    std::string_view contact;  // UTF-8, as sent (not trimmed)
    bool force = false;        // the force byte was 1
    std::string_view mime;     // UTF-8, as sent
    ByteView media;
};
enum class UploadFrameError : uint8_t {
    Malformed,  // cut short, or a name or type that is not UTF-8
    Empty,      // no media bytes
};
std::variant<MediaUploadFrame, UploadFrameError> parse_media_upload_frame(ByteView body);

// A path segment with every "%XY" (two hex digits) replaced by that byte; a
// '%' not followed by two hex digits stays as it is. Absent when the result
// is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// POST /api/media/send: {"id":…,"delivered":…}, {"need_pcs":true,…}, or a
// handled error. Everything about the request (size, type, contact) is
// checked before the first chunk leaves.
boost::asio::awaitable<HttpAnswer> api_media_send(std::string body);
// GET /api/media/{id}: the stored media with its type and "nosniff"; 404
// "not found" for anything else.
boost::asio::awaitable<HttpAnswer> api_media_get(std::string id_segment);

}  // namespace velmora
