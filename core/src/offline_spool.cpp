#include "offline_spool.hpp"

#include <algorithm>

namespace velmora {

std::optional<SecretBytes> offline_spool_to_bytes(const std::vector<SpoolEntry>& entries) {
    if (entries.size() > kMaxSpoolEntries) return std::nullopt;
    uint64_t size = 1 + 4;
    size_t kept = 0;
    for (const SpoolEntry& e : entries) {
        if (e.envelope.size() > kMaxSpooledEnvelopeSize || e.plaintext.get().size() > kMaxSpooledEnvelopeSize)
            return std::nullopt;
        if (e.kind != SpoolKind::Opened && !e.plaintext.get().empty()) return std::nullopt;
        if (e.kind == SpoolKind::Kept) ++kept;
        size += kSpoolEntryHeadSize + e.envelope.size() + e.plaintext.get().size();
    }
    if (kept > kMaxKeptEnvelopes) return std::nullopt;
    // Reserved whole, so the buffer never moves and leaves no plaintext behind.
    ByteWriter w(static_cast<size_t>(size));
    w.u8(kOfflineSpoolVersion).u32(static_cast<uint32_t>(entries.size()));
    for (const SpoolEntry& e : entries) {
        w.u8(static_cast<uint8_t>(e.kind)).u64(e.seq).u64(e.time);
        w.u32(static_cast<uint32_t>(e.envelope.size())).u32(static_cast<uint32_t>(e.plaintext.get().size()));
        w.bytes(e.envelope).bytes(e.plaintext.get());
    }
    return SecretBytes(w.take());
}

std::optional<std::vector<SpoolEntry>> offline_spool_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    const auto version = r.u8();
    const auto count = r.u32();
    if (!version || *version != kOfflineSpoolVersion || !count || *count > kMaxSpoolEntries) return std::nullopt;
    std::vector<SpoolEntry> out;
    size_t kept = 0;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto kind = r.u8();
        const auto seq = r.u64();
        const auto time = r.u64();
        const auto envelope_size = r.u32();
        const auto plaintext_size = r.u32();
        if (!kind || !seq || !time || !envelope_size || !plaintext_size) return std::nullopt;
        if (*kind > static_cast<uint8_t>(SpoolKind::Kept)) return std::nullopt;
        if (*envelope_size > kMaxSpooledEnvelopeSize || *plaintext_size > kMaxSpooledEnvelopeSize) return std::nullopt;
        const auto k = static_cast<SpoolKind>(*kind);
        if (k != SpoolKind::Opened && *plaintext_size != 0) return std::nullopt;
        if (k == SpoolKind::Kept && ++kept > kMaxKeptEnvelopes) return std::nullopt;
        const auto envelope = r.take(*envelope_size);
        const auto plaintext = r.take(*plaintext_size);
        if (!envelope || !plaintext) return std::nullopt;
        SpoolEntry e;
        e.kind = k;
        e.seq = *seq;
        e.time = *time;
        e.envelope.assign(envelope->begin(), envelope->end());
        e.plaintext = SecretBytes(Bytes(plaintext->begin(), plaintext->end()));
        out.push_back(std::move(e));
    }
    if (!r.expect_end()) return std::nullopt;
    return out;
}

std::optional<SecretBytes> skipped_keys_to_bytes(const ReceiveChain& chain, const SkippedSince& since, uint64_t now) {
    if (chain.skipped.size() > kMaxStoredSkippedKeys) return std::nullopt;
    ByteWriter w(1 + 4 + chain.skipped.size() * kSkippedKeyRecordSize);
    w.u8(kSkippedKeysVersion).u32(static_cast<uint32_t>(chain.skipped.size()));
    for (const auto& [seq, key] : chain.skipped) {
        const auto it = since.find(seq);
        w.u64(seq).u64(it == since.end() ? now : it->second).bytes(key.span());
    }
    return SecretBytes(w.take());
}

bool skipped_keys_from_bytes(ReceiveChain& chain, SkippedSince& since, ByteView bytes) {
    ByteReader r(bytes);
    const auto version = r.u8();
    const auto count = r.u32();
    if (!version || *version != kSkippedKeysVersion || !count || *count > kMaxStoredSkippedKeys) return false;
    struct Read {
        uint64_t seq, since;
        Secret<32> key;
    };
    std::vector<Read> read;
    read.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
        const auto seq = r.u64();
        const auto time = r.u64();
        const auto key = r.take(32);
        if (!seq || !time || !key) return false;
        if (!read.empty() && *seq <= read.back().seq) return false;
        read.push_back({*seq, *time, Secret<32>(std::span<const uint8_t, 32>(key->data(), 32))});
    }
    if (!r.expect_end()) return false;
    // Only now, with the whole content read, does anything change.
    for (Read& k : read) {
        // A number the chain has not passed: it derives that key again itself.
        if (k.seq >= chain.next) continue;
        if (chain.skipped.emplace(k.seq, k.key).second) since[k.seq] = k.since;
    }
    return true;
}

size_t prune_skipped_keys(ReceiveChain& chain, SkippedSince& since, uint64_t cutoff, uint64_t now) {
    size_t dropped = 0;
    for (auto it = chain.skipped.begin(); it != chain.skipped.end();) {
        const auto t = since.find(it->first);
        const uint64_t kept_at = t == since.end() ? now : t->second;
        if (kept_at <= cutoff) {
            since.erase(it->first);
            it = chain.skipped.erase(it);  // the key wipes itself
            ++dropped;
        } else {
            ++it;
        }
    }
    while (chain.skipped.size() > kMaxStoredSkippedKeys) {
        since.erase(chain.skipped.begin()->first);
        chain.skipped.erase(chain.skipped.begin());
        ++dropped;
    }
    // Times of keys the chain no longer holds (opened since) go too.
    std::erase_if(since, [&](const auto& entry) { return !chain.skipped.contains(entry.first); });
    return dropped;
}

SpoolOpening open_spool(OfflineChannelState& state, std::vector<SpoolEntry>& entries, uint64_t now_seconds,
                        uint64_t now_ms) {
    SpoolOpening out;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SpoolEntry& a, const SpoolEntry& b) { return a.seq < b.seq; });
    for (SpoolEntry& e : entries) {
        if (e.kind != SpoolKind::Opened) continue;
        OfflineResult again = offline_decrypt(state, e.envelope);
        if (again) wipe(again.plaintext());
    }

    enum class Fate : uint8_t { Waiting, Opened, Dropped };
    std::vector<Fate> fate(entries.size(), Fate::Waiting);
    // Opening one message can make another readable (a prekey message lets
    // the messages after it open): go round until nothing more opens.
    for (bool progress = true; progress;) {
        progress = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            SpoolEntry& e = entries[i];
            if (e.kind == SpoolKind::Opened || fate[i] != Fate::Waiting) continue;
            OfflineResult r = offline_decrypt(state, e.envelope);
            if (r) {
                e.plaintext = SecretBytes(std::move(r.plaintext()));
                fate[i] = Fate::Opened;
                progress = true;
                continue;
            }
            switch (r.error()) {
                case OfflineError::OldOrDuplicate:
                case OfflineError::Malformed:
                case OfflineError::BadEnvelope: fate[i] = Fate::Dropped; break;
                default: break;  // waits for what it needs
            }
        }
    }

    std::vector<SpoolEntry> rest;
    for (size_t i = 0; i < entries.size(); ++i) {
        SpoolEntry& e = entries[i];
        if (fate[i] == Fate::Dropped) continue;
        if (fate[i] == Fate::Opened) {
            e.kind = SpoolKind::Opened;
            e.time = now_ms;
        } else if (e.kind == SpoolKind::Pulled) {
            e.kind = SpoolKind::Kept;
            e.time = now_seconds;
            ++out.newly_kept;
        }
        rest.push_back(std::move(e));
    }
    size_t kept = 0;
    entries.clear();
    for (SpoolEntry& e : rest) {
        if (e.kind == SpoolKind::Kept) {
            const bool expired = e.time <= now_seconds && now_seconds - e.time >= kKeptEnvelopeLifetime;
            if (expired || kept == kMaxKeptEnvelopes) {
                ++out.given_up;
                continue;
            }
            ++kept;
        }
        entries.push_back(std::move(e));
    }
    return out;
}

}  // namespace velmora
