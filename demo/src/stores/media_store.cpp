/*
 * Media files are kept as sealed blobs: the plaintext is one byte holding the MIME type's length,
 * then the type, then the data, sealed under the device key with a label naming the local id.
 * store_media probes file names until one is free, and load_media opens and splits the blob.
 * Markers carry the local id inside history text, so media_marker_id is how the purge finds which
 * files go. The per-contact timer is a decimal text file. purge_expired reads it, rewrites the
 * history under its HistoryLock, and unlinks the collected media files once that lock is released.
 */
#include "stores/media_store.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "utf8.hpp"
#include "crypto.hpp"
#include "message_log.hpp"
#include "base/decimal.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 6> kAllowedMediaTypes = {"image/png", "image/gif",  "image/jpeg",
                                                                 "image/webp", "video/mp4", "video/webm"};
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The label binds the file to the id it was stored under, so a file found
// under a name that another id shares does not open as that id's media.
Bytes media_label(std::string_view id) {
    // The zero byte keeps the fixed label and the id apart. For id "ab", the label is the
    // constant, then 0, then 'a', 'b'.
    Bytes label(kMediaAtRestLabel.begin(), kMediaAtRestLabel.end());
    label.push_back(0);
    label.insert(label.end(), id.begin(), id.end());
    return label;
}

// Returns the maximum instead of wrapping. With b = 1000, any a above 18446744073709551 saturates.
// b = 0 yields 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }

}  // namespace

std::string media_path(std::string_view id) { return profile_file("media-" + file_name_part(id, true)); }

bool is_allowed_media_type(std::string_view mime) {
    for (std::string_view allowed : kAllowedMediaTypes)
        if (mime == allowed) return true;
    return false;
}

std::optional<std::string> store_media(std::string_view id, std::string_view mime, ByteView data) {
    // The length has to fit the single prefix byte written below.
    if (mime.size() > kMaxStoredMimeSize) return std::nullopt;

    std::string base(id);
    for (char& c : base)
        if (c == kMediaMarkerMark) c = '_';

    // Layout: length byte, MIME bytes, media bytes; load_media splits the blob in the same way.
    SecretBytes plaintext;
    plaintext.get().reserve(1 + mime.size() + data.size());
    plaintext.get().push_back(static_cast<uint8_t>(mime.size()));
    plaintext.get().insert(plaintext.get().end(), mime.begin(), mime.end());
    plaintext.get().insert(plaintext.get().end(), data.begin(), data.end());

    // Candidates run base, base~2, base~3 and so on up to base~1000. If "x" is taken and "x~2" is
    // free, the result is "x~2".
    for (unsigned n = 1; n <= kMaxMediaIdSuffix; ++n) {
        std::string local = n == 1 ? base : base + "~" + std::to_string(n);
        const std::string path = media_path(local);
        // Sealing may be costly (up to 64 MiB): skip names already taken
        // without it. Any other answer (a name too long, say) ends the search.
        if (::access(path.c_str(), F_OK) == 0) continue;
        if (errno != ENOENT) return std::nullopt;
        // Sealed anew for each candidate, because the label binds the local name actually used.
        const Bytes sealed = seal_at_rest(device_key(), media_label(local), plaintext.get());
        if (write_file_new(path, sealed)) return local;
        if (errno != EEXIST) return std::nullopt;  // taken meanwhile: try the next name
    }
    return std::nullopt;
}

std::optional<StoredMedia> load_media(std::string_view id) {
    std::optional<Bytes> blob;
    try {
        // A read that throws and a missing file both yield absent.
        blob = read_file(media_path(id));
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!blob) return std::nullopt;
    // The label names this id, so a file stored under a different local id does not open here.
    auto opened = open_at_rest(device_key(), media_label(id), *blob);
    if (!opened) return std::nullopt;
    SecretBytes plaintext(std::move(*opened));
    const Bytes& p = plaintext.get();
    // The type must end inside the plaintext. With size 5 and p[0] = 4, the type is bytes 1 to 4
    // and the data is empty; p[0] = 5 is rejected.
    if (p.empty() || p[0] >= p.size()) return std::nullopt;
    const ByteView mime(p.data() + 1, p[0]);
    if (!is_valid_utf8(mime)) return std::nullopt;
    StoredMedia media;
    media.mime.assign(mime.begin(), mime.end());
    media.data.assign(p.begin() + 1 + p[0], p.end());
    return media;
}

std::string media_marker(std::string_view id, std::string_view mime) {
    std::string text;
    text.reserve(2 + id.size() + mime.size());
    text.push_back(kMediaMarkerMark);
    text.append(id);
    text.push_back(kMediaMarkerMark);
    text.append(mime);
    return text;
}

std::optional<std::string_view> media_marker_id(std::string_view text) {
    // A media message sent and never delivered still names its copy.
    if (text.size() > kNeverDeliveredMark.size() && text.starts_with(kNeverDeliveredMark) &&
        text[kNeverDeliveredMark.size()] == kMediaMarkerMark)
        text.remove_prefix(kNeverDeliveredMark.size());
    if (text.empty() || text.front() != kMediaMarkerMark) return std::nullopt;
    // The search starts after the leading mark. "\x02ab\x02image/png" gives end = 3 and id "ab";
    // "\x02\x02..." gives an empty id.
    const size_t end = text.find(kMediaMarkerMark, 1);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(1, end - 1);
}

std::string disappear_path(std::string_view contact) {
    return profile_file("disappear-" + file_name_part(contact, false));
}

uint64_t disappear_timer(std::string_view contact) {
    std::optional<Bytes> content;
    try {
        content = read_file(disappear_path(contact));
    } catch (const Error&) {
        return 0;
    }
    // A missing file, text that is not UTF-8, or text that is not decimal all mean 0, which never
    // purges.
    if (!content) return 0;
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    if (!is_valid_utf8(text)) return 0;
    return parse_decimal(trim_white_space(text), kU64Max).value_or(0);
}

void set_disappear_timer(std::string_view contact, uint64_t seconds) {
    constexpr std::string_view what = "disappearing-message timer";
    const std::string path = disappear_path(contact);
    if (seconds == 0) {
        // A file already missing counts as removed.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
        const int err = errno;
        throw Error("cannot remove " + std::string(what) + " " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
    const std::string text = std::to_string(seconds);
    write_store_file(what, path, as_bytes(text));
}

void purge_expired(std::string_view contact) {
    // A clock before the epoch is clamped to 0.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    purge_expired(contact, secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

void purge_expired(std::string_view contact, uint64_t now_seconds) {
    const uint64_t timer = disappear_timer(contact);
    if (timer == 0) return;
    // Saturation keeps huge values from wrapping. Example: now 1000 s and timer 60 s give
    // 1,000,000 and 60,000 ms, so the cutoff is 940,000. A timer longer than now gives cutoff 0,
    // which keeps everything.
    const uint64_t now_ms = saturating_mul(now_seconds, 1000);
    const uint64_t timer_ms = saturating_mul(timer, 1000);
    const uint64_t cutoff = timer_ms > now_ms ? 0 : now_ms - timer_ms;

    const std::string path = history_path(contact);
    std::vector<std::string> media_ids;
    {
        // The lock spans read, filter and write, so an append made meanwhile cannot be lost.
        const HistoryLock held(path);
        std::optional<Bytes> blob;
        try {
            blob = read_file(path);
        } catch (const Error&) {
            return;
        }
        if (!blob) return;
        auto entries = open_message_log(device_key(), *blob);
        if (!entries) return;

        std::vector<HistoryEntry> kept;
        for (HistoryEntry& entry : *entries) {
            // Only dropped entries yield media ids; kept markers keep their files.
            if (entry.ts_ms >= cutoff) {
                kept.push_back(std::move(entry));
            } else if (auto id = media_marker_id(entry.text)) {
                media_ids.emplace_back(*id);
            }
        }
        // Nothing expired, so the file is left untouched.
        if (kept.size() == entries->size()) return;
        // When every entry expired, the file is deleted rather than written as an empty log.
        if (kept.empty()) {
            ::unlink(path.c_str());
        } else {
            (void)write_file_atomic(path, seal_message_log(kept, device_key()));
        }
    }
    // Outside the lock: media files have no lock of their own.
    for (const std::string& id : media_ids) ::unlink(media_path(id).c_str());
}

}  // namespace velmora
