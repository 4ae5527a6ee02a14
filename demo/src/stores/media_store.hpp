// Two small profile stores beside the histories: the local copies of photos
// and videos sent or received through the relay, each sealed in a file of its
// own, and the per-contact disappearing-message timer with the purge that
// applies it.
//
// A history records a media message as a marker: U+0002, the media's local
// id, U+0002, the MIME type. The id names the file; the purge and the
// browser read it from there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace velmora {

inline constexpr std::string_view kMediaAtRestLabel = "velmora/media-at-rest/v1";
// The MIME type's length is one byte of the stored plaintext.
inline constexpr size_t kMaxStoredMimeSize = 255;
inline constexpr char kMediaMarkerMark = '\x02';
// Local ids tried for one media item before giving up: the sender's id, then
// the id with a suffix "~2" up to this number.
inline constexpr unsigned kMaxMediaIdSuffix = 1000;

// "velmora-<profile>-media-<id>.bin", every character of the id that is not
// an ASCII letter, digit or "-" replaced by one '_'.
std::string media_path(std::string_view id);

// The six types the browser shows: PNG, GIF, JPEG and WebP images, MP4 and
// WebM videos; compared byte for byte.
bool is_allowed_media_type(std::string_view mime);

// Seals the media under the device key and a label bound to the id, and
// writes it as a new file. An existing file is never replaced: ids come from
// senders, so two contacts' ids may meet, and distinct ids may share a file
// name. The media then goes under a fresh local id, the id with "~N"
// appended (and any U+0002 in it, which would end a marker's id early,
// replaced by '_'). Returns the local id to record in the marker, or absent
// when nothing was stored: a MIME type over 255 bytes, a failed write, or no
// free name.
[[nodiscard]] std::optional<std::string> store_media(std::string_view id, std::string_view mime, ByteView data);

struct StoredMedia {
    std::string mime;
    Bytes data;
};
// The media stored under a local id. Absent when the file is missing or
// unreadable, does not open under this id, or its content is malformed
// (empty, a type length past the end, a type that is not UTF-8).
std::optional<StoredMedia> load_media(std::string_view id);

// U+0002, id, U+0002, MIME type.
std::string media_marker(std::string_view id, std::string_view mime);
// The id of a marker text: what lies between its leading U+0002 and the
// next one. Absent for any other text.
std::optional<std::string_view> media_marker_id(std::string_view text);

// "velmora-<profile>-disappear-<name>.bin", every character of the contact
// name that is not an ASCII letter or digit replaced by one '_'.
std::string disappear_path(std::string_view contact);

// The contact's timer in seconds; 0 (never disappear) when there is no timer
// file or its text is not a plain unsigned decimal (white space around it
// and one leading "+" allowed).
uint64_t disappear_timer(std::string_view contact);

// Writes the timer as decimal text; 0 removes the file. Throws, naming the
// file, when it cannot be written or removed: a timer reported set that is
// not would keep what the user asked to have deleted.
void set_disappear_timer(std::string_view contact, uint64_t seconds);

// Removes the history entries of the contact that are older than its timer
// (an entry exactly at the cutoff stays), and the media files their markers
// name. Runs under the history file's lock. Does nothing when the timer is 0
// or the history cannot be read or opened; other failures are ignored.
void purge_expired(std::string_view contact);
// The same with the clock given: now in Unix seconds.
void purge_expired(std::string_view contact, uint64_t now_seconds);

}  // namespace velmora
