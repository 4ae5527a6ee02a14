#include "message_log.hpp"

#include "utf8.hpp"

namespace velmora {

namespace {

constexpr uint8_t kFromPeer = 1;
constexpr uint8_t kFromUser = 0;

// The text as it will be stored: valid UTF-8 as given, anything else repaired.
std::string_view storable_text(const HistoryEntry& e, std::string& repaired) {
    if (is_valid_utf8(e.text)) return e.text;
    repaired = to_valid_utf8(as_bytes(e.text));
    return repaired;
}

}  // namespace

Bytes encode_message_log(std::span<const HistoryEntry> entries) {
    // Size the buffer once: the plaintext is wiped after use, and growth would
    // leave stray copies of the conversation in freed memory.
    uint64_t total = 0;
    for (const auto& e : entries) {
        std::string repaired;
        const std::string_view text = storable_text(e, repaired);
        if (text.size() <= kMaxLogTextSize) total += kLogEntryHeadSize + text.size();
    }
    ByteWriter w(static_cast<size_t>(total));
    for (const auto& e : entries) {
        std::string repaired;
        const std::string_view text = storable_text(e, repaired);
        if (text.size() > kMaxLogTextSize) continue;
        w.u8(e.from_peer ? kFromPeer : kFromUser);
        w.u64(e.ts_ms);
        w.u32_prefixed(as_bytes(text));
    }
    return w.take();
}

std::optional<std::vector<HistoryEntry>> parse_message_log(ByteView plaintext) {
    ByteReader r(plaintext);
    std::vector<HistoryEntry> entries;
    while (r.remaining() > 0) {
        auto from_peer = r.u8();
        auto ts_ms = r.u64();
        // The claimed length is checked against what is left before any byte
        // of the text is copied, so a huge length allocates nothing.
        auto text = r.u32_prefixed();
        if (!from_peer || !ts_ms || !text) return std::nullopt;
        if (*from_peer > kFromPeer || !is_valid_utf8(*text)) return std::nullopt;
        entries.push_back(HistoryEntry{std::string(reinterpret_cast<const char*>(text->data()), text->size()),
                                       *ts_ms, *from_peer == kFromPeer});
    }
    if (!r.expect_end()) return std::nullopt;
    return entries;
}

Bytes seal_message_log(std::span<const HistoryEntry> entries, Key32 device_key) {
    SecretBytes plaintext(encode_message_log(entries));
    return seal_at_rest(device_key, as_bytes(kMessageLogLabel), plaintext.get());
}

std::optional<std::vector<HistoryEntry>> open_message_log(Key32 device_key, ByteView blob) {
    auto opened = open_at_rest(device_key, as_bytes(kMessageLogLabel), blob);
    if (!opened) return std::nullopt;
    SecretBytes plaintext(std::move(*opened));
    return parse_message_log(plaintext.get());
}

}  // namespace velmora
