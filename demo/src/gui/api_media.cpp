#include "gui/api_media.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "gui/api_offline.hpp"
#include "media.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "relay/relay_client.hpp"
#include "relay/side_by_side.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"
#include "utf8.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoRelay = "no relay configured";
constexpr std::string_view kMalformed = "malformed media request";
constexpr std::string_view kEmptyMedia = "empty media";
constexpr std::string_view kCannotEncrypt = "could not encrypt media (too large or bad mime)";
constexpr std::string_view kNotFound = "not found";
constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

std::string too_large_text() {
    return "media too large (max " + std::to_string(kMaxUploadMediaSize / kBytesPerMegabyte) + " MB)";
}

std::string unsupported_type_text(std::string_view mime) {
    return "unsupported media type '" + std::string(mime) + "' (images/MP4/WebM only)";
}

// A chunk deposit that failed: what the relay said, and how many chunks it
// acknowledged (they stay on the relay).
HttpAnswer upload_failure(std::string_view relay_error, size_t deposited, size_t chunks) {
    const std::string text = "media upload failed: " + std::string(relay_error);
    return HttpAnswer{400, std::string(kJsonContentType),
                      "{\"error\":" + json_quote(text) + ",\"deposited\":" + std::to_string(deposited) +
                          ",\"chunks\":" + std::to_string(chunks) + "}",
                      {}};
}

std::string_view text_of(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

HttpAnswer not_found() { return body_refusal(404, kNotFound); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::variant<MediaUploadFrame, UploadFrameError> parse_media_upload_frame(ByteView body) {
    ByteReader r(body);
    const auto contact = r.u16_prefixed();
    if (!contact || !is_valid_utf8(*contact)) return UploadFrameError::Malformed;
    const auto force = r.u8();
    const auto mime_length = r.u8();
    if (!force || !mime_length) return UploadFrameError::Malformed;
    const auto mime = r.take(*mime_length);
    if (!mime || !is_valid_utf8(*mime)) return UploadFrameError::Malformed;
    const ByteView media = r.rest();
    if (media.empty()) return UploadFrameError::Empty;
    return MediaUploadFrame{text_of(*contact), *force == kUploadForceByte, text_of(*mime), media};
}

std::optional<std::string> percent_decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 &&
            hex_value(segment[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2])));
            i += 2;
        } else {
            out.push_back(segment[i]);
        }
    }
    if (!is_valid_utf8(std::string_view(out))) return std::nullopt;
    return out;
}

asio::awaitable<HttpAnswer> api_media_send(std::string body) {
    const auto relay = configured_relay();
    if (!relay) co_return handled_error(kNoRelay);
    // Shared with the local copy's writer below, which may outlast a failure here.
    const auto owned = std::make_shared<const std::string>(std::move(body));
    const auto parsed = parse_media_upload_frame(as_bytes(*owned));
    if (const auto* error = std::get_if<UploadFrameError>(&parsed))
        co_return handled_error(*error == UploadFrameError::Empty ? kEmptyMedia : kMalformed);
    const MediaUploadFrame& frame = std::get<MediaUploadFrame>(parsed);
    if (frame.media.size() > kMaxUploadMediaSize) co_return handled_error(too_large_text());
    if (!is_allowed_media_type(frame.mime)) co_return handled_error(unsupported_type_text(frame.mime));
    const std::string contact(frame.contact);
    // The contact is checked before the first chunk leaves: a name that
    // cannot be sent to would otherwise cost every chunk's proof of work and
    // leave the chunks on the relay for nobody.
    try {
        require_offline_contact(contact);
    } catch (const std::exception& e) {
        co_return handled_error(e);
    }

    auto plan = media_encrypt(frame.media, frame.mime, unix_now() + kMediaExpirySeconds);
    if (!plan) co_return handled_error(kCannotEncrypt);

    // The message's id is made before the chunks go, so that the local copy,
    // sealed under that name, is written on the blocking pool while they
    // travel. Nothing names the copy before the message is committed.
    const std::string id = next_offline_message_id();
    using StoredChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
    const auto local = std::make_shared<StoredChannel>(co_await asio::this_coro::executor, 1);
    asio::post(runtime_blocking_executor(), [local, owned, id, mime = std::string(frame.mime), media = frame.media] {
        std::optional<std::string> stored;
        try {
            stored = store_media(id, mime, media);
        } catch (const std::exception&) {
            // Said below as a copy that could not be stored.
        }
        (void)local->try_send(boost::system::error_code{}, std::move(stored));
    });

    const RelayEndpoint endpoint = relay_endpoint_from_env(*relay);
    const size_t chunks = plan->chunks.size();
    // The chunks go side by side: each has a location of its own, so their
    // order does not matter. The envelope below leaves only once every one
    // of them is acknowledged. The first of them all takes the contact's
    // prekeys when none are kept, so that its removal makes the relay
    // rewrite its store while it is still small.
    const auto went = co_await side_by_side(chunks + 1, [&](size_t i) -> asio::awaitable<void> {
        if (i == 0) return take_prekeys_ahead(endpoint, contact);
        // Each chunk is released once it is on the relay.
        return deposit_blob(endpoint, media_chunk_locator(plan->descriptor.media_id, static_cast<uint32_t>(i - 1)),
                            std::move(plan->chunks[i - 1]));
    });
    const size_t deposited = static_cast<size_t>(
        std::count_if(went.results.begin() + 1, went.results.end(), [](const auto& r) { return r.has_value(); }));
    // Not a structured binding: the lambdas below capture it.
    const std::optional<std::string> stored =
        std::get<1>(co_await local->async_receive(asio::as_tuple(asio::use_awaitable)));
    // A copy no message names is removed.
    const auto drop_copy = [&stored] {
        if (stored) ::unlink(media_path(*stored).c_str());
    };
    std::string failure;
    if (!went.ok()) {
        drop_copy();
        try {
            std::rethrow_exception(went.failure);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        co_return upload_failure(failure, deposited, chunks);
    }

    OfflineSendResult sent;
    bool was_sent = false;
    ErrorKind failure_kind = ErrorKind::Other;
    {
        const SecretBytes descriptor = media_descriptor_to_bytes(plan->descriptor);
        // Once the message is committed to the outbox it is sent: the history,
        // this device's record of it, names the local copy then. A marker is
        // written only for a copy that was stored, so the history never names
        // a file that is not there.
        auto record = [&](const std::string&) -> std::optional<std::string> {
            if (!stored) throw Error("the local copy of the media could not be stored");
            return media_marker(*stored, frame.mime);
        };
        try {
            sent = co_await send_offline_message(endpoint, contact, kOfflineKindMedia, descriptor.get(), frame.force,
                                                 record, id);
            was_sent = true;
        } catch (const std::exception& e) {
            failure = e.what();
            failure_kind = error_kind(e);
        }
    }
    if (!was_sent) {
        drop_copy();
        co_return send_failure_answer(failure, failure_kind, contact);
    }
    co_return sent_answer(sent);
}

asio::awaitable<HttpAnswer> api_media_get(std::string id_segment) {
    // The id names a file: decoded here, and made safe character by
    // character by media_path, before any file is touched.
    const auto id = percent_decode_segment(id_segment);
    if (!id) co_return not_found();
    const auto media = load_media(*id);
    if (!media || !is_allowed_media_type(media->mime)) co_return not_found();
    const ByteView data = media->data;
    HttpAnswer answer{200, media->mime, std::string(text_of(data)), {}};
    answer.headers.emplace_back("X-Content-Type-Options", std::string(kNosniff));
    co_return answer;
}

}  // namespace velmora
