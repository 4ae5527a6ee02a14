// What a receiving side keeps about an offline channel beside its channel
// file, whose format has no room for it: the spool of what a poll pulled
// from the relay and has not recorded yet, and the message keys of the
// numbers its receiving chain passed without a message (skipped keys).
//
// A pull removes what it gets from the relay, and a chain that opened a
// message cannot open it again: both files exist so that no crash and no
// late message loses one. The program seals each file at rest; these are
// their contents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "bytes.hpp"
#include "offline_chain.hpp"
#include "offline_channel.hpp"

namespace velmora {

inline constexpr uint8_t kOfflineSpoolVersion = 1;
inline constexpr uint8_t kSkippedKeysVersion = 1;
// Entries of one contact's spool: pulled and opened ones are transient (a
// poll records them), kept ones wait for a message that has not come.
inline constexpr uint32_t kMaxSpoolEntries = 16384;
inline constexpr uint32_t kMaxKeptEnvelopes = 256;
// Skipped keys kept for one contact across polls.
inline constexpr uint32_t kMaxStoredSkippedKeys = 2000;
// The largest envelope (and so plaintext) an entry holds.
inline constexpr uint64_t kMaxSpooledEnvelopeSize = 65536;
// kind u8, seq u64, time u64, envelope length u32, plaintext length u32.
inline constexpr size_t kSpoolEntryHeadSize = 1 + 8 + 8 + 4 + 4;
// seq u64, since u64, key.
inline constexpr size_t kSkippedKeyRecordSize = 8 + 8 + 32;

enum class SpoolKind : uint8_t {
    Pulled = 0,  // taken from the relay, not opened yet
    Opened = 1,  // opened, its plaintext not recorded in the history yet
    Kept = 2,    // authentic but not readable yet (too far ahead, a failed
                 // chain tag, an unknown prekey): tried again by later polls
};

struct SpoolEntry {
    SpoolKind kind = SpoolKind::Pulled;
    uint64_t seq = 0;  // the envelope's own number (its first 8 bytes)
    // Pulled: Unix seconds when pulled. Opened: the history time in
    // milliseconds the message is recorded with. Kept: Unix seconds when it
    // was first kept.
    uint64_t time = 0;
    Bytes envelope;         // at most kMaxSpooledEnvelopeSize bytes
    SecretBytes plaintext;  // Opened only; empty otherwise
};

// Content: version 1, u32 count, then each entry as kind u8, seq u64, time
// u64, u32 envelope length, u32 plaintext length, the envelope, the
// plaintext. Absent when the entries break a limit the parser enforces.
[[nodiscard]] std::optional<SecretBytes> offline_spool_to_bytes(const std::vector<SpoolEntry>& entries);
// Absent for anything but a well-formed content: a known kind, lengths within
// their bounds (a plaintext only in an opened entry), at most
// kMaxSpoolEntries entries of which at most kMaxKeptEnvelopes kept, nothing
// after the last entry.
[[nodiscard]] std::optional<std::vector<SpoolEntry>> offline_spool_from_bytes(ByteView bytes);

// When each skipped key of a receiving chain was first kept (Unix seconds),
// by message number.
using SkippedSince = std::map<uint64_t, uint64_t>;

// Content: version 1, u32 count (at most kMaxStoredSkippedKeys), then each
// key as seq u64, since u64, the 32-byte key, in ascending seq order. Every
// skipped key of the chain is written; one without a time in `since` gets
// `now`. Absent when the chain holds more than kMaxStoredSkippedKeys.
[[nodiscard]] std::optional<SecretBytes> skipped_keys_to_bytes(const ReceiveChain& chain, const SkippedSince& since,
                                                               uint64_t now);
// Adds the keys of a content written above to the chain's skipped keys and
// their times to `since`. A key at or above the chain's `next` is one the
// chain has not passed yet (the keys were written before a channel whose
// write then failed): it is left out, since the chain derives it again when
// it passes that number. False, with chain and `since` exactly as they
// were, for anything but a well-formed content (seqs strictly ascending,
// nothing after the last key); a key the chain holds already keeps the
// chain's.
[[nodiscard]] bool skipped_keys_from_bytes(ReceiveChain& chain, SkippedSince& since, ByteView bytes);

// Drops the skipped keys first kept at or before `cutoff`, then, while more
// than kMaxStoredSkippedKeys remain, the lowest numbers (the messages
// longest overdue). Keys without a time count as kept at `now`. Returns how
// many were dropped.
size_t prune_skipped_keys(ReceiveChain& chain, SkippedSince& since, uint64_t cutoff, uint64_t now);

// ---- opening what a poll spooled ----

// How long a kept envelope waits for the message it needs: as long as the
// relay keeps any message (14 days).
inline constexpr uint64_t kKeptEnvelopeLifetime = 1'209'600;

struct SpoolOpening {
    // Envelopes kept by this opening for the first time (reported once),
    // and kept envelopes given up (past their lifetime or the cap).
    size_t newly_kept = 0;
    size_t given_up = 0;
};

// Opens the spooled envelopes on the channel in sequence order (entries end
// sorted by seq). Pulled and kept entries that open become opened ones,
// timed `now_ms` for the history; an opened entry's envelope is opened again
// only to move the chain on when the state it was opened with was never
// saved (a crash between the spool's write and the channel's), its
// plaintext staying as it is. A duplicate (code 1) or an envelope that is
// not the contact's (codes 0 and 4) is dropped; one that is authentic but
// cannot be read yet (codes 2, 3, 5) is kept, timed `now_seconds` when it
// is new. Kept envelopes older than kKeptEnvelopeLifetime, and beyond
// kMaxKeptEnvelopes the highest numbers, are given up.
SpoolOpening open_spool(OfflineChannelState& state, std::vector<SpoolEntry>& entries, uint64_t now_seconds,
                        uint64_t now_ms);

}  // namespace velmora
