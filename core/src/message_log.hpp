// The message log: the stored conversation with one contact, as a list of
// entries with its byte layout and at-rest seal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

inline constexpr std::string_view kMessageLogLabel = "velmora/message-log-at-rest/v1";
// from_peer byte, u64 time, u32 text length.
inline constexpr size_t kLogEntryHeadSize = 1 + 8 + 4;
// The text length is a 32-bit field.
inline constexpr uint64_t kMaxLogTextSize = 0xFFFFFFFFu;

struct HistoryEntry {
    std::string text;    // UTF-8
    uint64_t ts_ms = 0;  // milliseconds since the Unix epoch
    bool from_peer = false;  // received from the contact, not sent by the user

    bool operator==(const HistoryEntry&) const = default;
};

// A loaded history: the file it came from and its entries, oldest first.
struct History {
    std::string path;
    std::vector<HistoryEntry> entries;
};

// Entries back to back in list order, each the from_peer byte, u64 ts_ms, u32
// text length and text; no header, no count. A text that is not valid UTF-8 is
// stored with U+FFFD in place of each ill-formed sequence and one longer than
// the length field can carry is left out: either would otherwise make the
// whole log unreadable.
Bytes encode_message_log(std::span<const HistoryEntry> entries);
// Absent for anything but a well-formed plaintext; never a partial list.
[[nodiscard]] std::optional<std::vector<HistoryEntry>> parse_message_log(ByteView plaintext);

Bytes seal_message_log(std::span<const HistoryEntry> entries, Key32 device_key);
[[nodiscard]] std::optional<std::vector<HistoryEntry>> open_message_log(Key32 device_key, ByteView blob);

}  // namespace velmora
