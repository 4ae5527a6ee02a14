/*
 * Holds a relay's queues of sealed blobs and decides which requests may touch them: every deposit,
 * take or fetch passes relay_authorize_digest, which checks timestamp skew, an optional HMAC
 * capability, a proof of work and a replay cache, in that order. Clients build matching requests
 * in three steps: drafting with a random nonce, searching for the work counter, then computing the
 * capability over it. Accepted deposits append to a queue keyed by queue id; takes move the
 * selected blobs out and fetches copy them, both within an optional reply budget. The state is
 * written as a snapshot of whole records, which can be followed by removal records that name taken
 * or expired blobs by time, length and digest; read_relay_snapshot replays all of them in file
 * order.
 */
#include "relay_store.hpp"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

constexpr std::string_view kPowLabel = "velmora/v1/pow";
constexpr std::string_view kCapabilityLabel = "velmora/v1/relay-capability";
constexpr std::string_view kRequestIdLabel = "velmora/v1/relay-request-id";
// The capability message and the request id share one layout; only the label differs.
constexpr size_t kRequestMacLabelSize = 27;
// The 27-byte label, the op byte, the queue id, three u64 fields and the 32-byte payload digest;
// this leaves 32 bytes for the queue id, and request_mac_message ends the process unless the
// writer ends exactly full.
constexpr size_t kRequestMacSize = 116;
static_assert(kCapabilityLabel.size() == kRequestMacLabelSize);
static_assert(kRequestIdLabel.size() == kRequestMacLabelSize);

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Saturates instead of wrapping: sat_add(kU64Max - 1, 5) is kU64Max.
uint64_t sat_add(uint64_t a, uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }

uint64_t abs_diff(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : b - a; }

// Replay entries older than this cannot match a fresh request any more: such a
// request would already be stale.
uint64_t replay_window(const RelayState& state) noexcept { return sat_add(state.max_skew, 1); }

// The age counts as 0 when stored_at lies ahead of now, and a blob exactly ttl seconds old is
// still served: with stored_at 100 and ttl 60 it is kept at now 160 and dropped at 161.
bool unexpired(const StoredBlob& b, uint64_t now, uint64_t ttl) noexcept {
    const uint64_t age = now > b.stored_at ? now - b.stored_at : 0;
    return age <= ttl;
}

// The bytes one blob takes in a reply: per-entry overhead plus its length, saturating so a huge
// size cannot wrap the budget sum.
uint64_t entry_size(const Bytes& blob) noexcept {
    return sat_add(kBlobListEntryOverhead, static_cast<uint64_t>(blob.size()));
}

// Number of leading zero bits of h is at least bits.
bool leading_zero_bits_at_least(const Hash32& h, unsigned bits) noexcept {
    // No 32-byte hash has more than 256 leading zero bits; at exactly 256 the loop checks all 32
    // bytes and rest is 0, so h[32] is never read.
    if (bits > 256) return false;
    const unsigned full = bits / 8;
    for (unsigned i = 0; i < full; ++i)
        if (h[i] != 0) return false;
    // Example: bits 12 gives full 1 and rest 4, so h[0] must be zero and so must the top four bits
    // of h[1].
    const unsigned rest = bits % 8;
    if (rest == 0) return true;
    return (h[full] >> (8 - rest)) == 0;
}

// The 116-byte message behind the capability and the request id.
std::array<uint8_t, kRequestMacSize> request_mac_message(std::string_view label, RelayOp op, const QueueId& queue_id,
                                                         uint64_t ts, uint64_t nonce, uint64_t pow,
                                                         const Hash32& payload_digest) {
    std::array<uint8_t, kRequestMacSize> out;
    FixedWriter w(out);
    // Both the capability HMAC and the request id are computed over this layout, so the field
    // order must match what the other side builds.
    w.bytes(label).u8(static_cast<uint8_t>(op)).bytes(queue_id).u64(ts).u64(nonce).u64(pow).bytes(payload_digest);
    if (!w.full()) fatal("request MAC message layout");
    return out;
}

// The work's hash of a counter for preimage. The counter is the last field,
// so the constant prefix is hashed once and each try compresses only the
// final block.
Sha256CounterHash pow_counter_hash(ByteView preimage) { return Sha256CounterHash({as_bytes(kPowLabel), preimage}); }

const Hash32& empty_payload_digest() {
    // Computed once, on first use; takes and fetches carry no payload, so they authenticate over
    // the digest of empty input.
    static const Hash32 d = sha256(ByteView{});
    return d;
}

// Which of q's blobs a take or fetch serves, by index in stored order (see
// relay_take for the budget).
std::vector<size_t> select_blobs(const std::deque<StoredBlob>& q, uint64_t now, uint64_t ttl,
                                 std::optional<uint64_t> max_encoded) {
    std::vector<size_t> served;
    // The budget starts with the list's count field, before any entry is added.
    uint64_t used = kBlobListCountSize;
    // Once one blob fails to fit, every later one waits even if it is smaller: with room for 60
    // after the count, entries of 50, 20 and 5 serve only the 50.
    bool stopped = false;
    for (size_t i = 0; i < q.size(); ++i) {
        const StoredBlob& b = q[i];
        // An expired blob is passed over without ending the run of served blobs.
        if (!unexpired(b, now, ttl)) continue;
        if (max_encoded) {
            const uint64_t need = entry_size(*b.blob);
            // Never deliverable in one reply: pass over it rather than let it
            // block the blobs behind it.
            if (sat_add(kBlobListCountSize, need) > *max_encoded) continue;
            // The rest waits for the next request, so that order is kept.
            if (stopped || sat_add(used, need) > *max_encoded) {
                stopped = true;
                continue;
            }
            used += need;
        }
        served.push_back(i);
    }
    return served;
}

}  // namespace

RelayRequestHeader encode_relay_request_header(const RelayRequest& r) {
    RelayRequestHeader out;
    FixedWriter w(out);
    w.bytes(r.queue_id).u64(r.ts).u64(r.nonce).u64(r.pow).bytes(r.capability);
    // The header holds queue id, ts, nonce, pow and capability, in the order
    // decode_relay_request_header reads them; a size mismatch ends the process rather than produce
    // a short header.
    if (!w.full()) fatal("relay request header layout");
    return out;
}

RelayRequest decode_relay_request_header(std::span<const uint8_t, kRelayRequestHeaderSize> header) {
    // A fixed-size input cannot run short, so every read below succeeds.
    ByteReader r(header);
    RelayRequest out;
    out.queue_id = *r.array<kQueueIdSize>();
    out.ts = *r.u64();
    out.nonce = *r.u64();
    out.pow = *r.u64();
    out.capability = *r.array<kCapabilitySize>();
    return out;
}

std::string_view relay_verdict_name(RelayVerdict verdict) {
    switch (verdict) {
        case RelayVerdict::Stale: return "Stale";
        case RelayVerdict::BadCapability: return "BadCapability";
        case RelayVerdict::BadPow: return "BadPow";
        case RelayVerdict::Replay: return "Replay";
        case RelayVerdict::Accepted: return "Accepted";
    }
    // Reached only by a value that matches no case.
    return "Accepted";
}

// Each instance draws its own 16-byte key, so the same id hashes differently in two instances or
// two runs; hash values are not comparable across them.
KeyedIdHash::KeyedIdHash() {
    std::array<uint8_t, 16> seed;
    random_bytes(seed);
    k0_ = load_be64(seed.data());
    k1_ = load_be64(seed.data() + 8);
}

size_t KeyedIdHash::operator()(const std::array<uint8_t, 32>& id) const noexcept {
    // Each round is a bijection of the running value (the murmur3 finaliser),
    // keyed at the start and on every word.
    auto mix = [](uint64_t x) noexcept {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    };
    uint64_t h = k0_;
    // The 32-byte id is read as four big-endian words; each is xored into h, offset by k1_ and
    // mixed, so every word affects the result.
    for (size_t i = 0; i < 32; i += 8) h = mix((h ^ load_be64(id.data() + i)) + k1_);
    return static_cast<size_t>(h);
}

// ids_ maps each id to its entry in by_ts_, so the two containers always hold the same set of ids.
void ReplayCache::insert(const Hash32& id, uint64_t ts) {
    auto it = ids_.find(id);
    if (it != ids_.end()) {
        // A known id keeps a single entry: its old timestamp entry is removed and a new one takes
        // the fresh ts.
        by_ts_.erase(it->second);
        it->second = by_ts_.emplace(ts, id);
        return;
    }
    auto pos = by_ts_.emplace(ts, id);
    // If adding to ids_ throws, the timestamp entry just added is removed again, so by_ts_ never
    // holds an id that ids_ lacks.
    try {
        ids_.emplace(id, pos);
    } catch (...) {
        by_ts_.erase(pos);
        throw;
    }
}

void ReplayCache::expire(uint64_t now, uint64_t window) {
    if (ids_.empty()) return;
    // Keep ts in [now - window, now + window], each bound saturating.
    if (now > window) {
        const uint64_t lo = now - window;
        // lower_bound gives the first entry at or above lo, and everything before it is too old;
        // for example, now 1000 and window 31 keep ts 969 through 1031.
        auto end = by_ts_.lower_bound(lo);
        for (auto it = by_ts_.begin(); it != end;) {
            ids_.erase(it->second);
            it = by_ts_.erase(it);
        }
    }
    // When now + window would reach kU64Max, no timestamp can lie above it.
    if (window < kU64Max - now) {
        const uint64_t hi = now + window;
        for (auto it = by_ts_.upper_bound(hi); it != by_ts_.end();) {
            ids_.erase(it->second);
            it = by_ts_.erase(it);
        }
    }
}

Hash32 relay_payload_digest(ByteView payload) { return sha256(payload); }

HashedBlob hash_blob(Bytes blob) {
    HashedBlob out;
    // The digest is taken before the move, so it covers exactly the bytes that are stored.
    out.digest = relay_payload_digest(blob);
    out.blob = std::move(blob);
    return out;
}

bool pow_ok(ByteView preimage, uint8_t bits, uint64_t pow) {
    // Zero bits needs no work, so the counter is not even hashed.
    if (bits == 0) return true;
    uint8_t counter[8];
    store_be64(counter, pow);
    // Label, preimage and the big-endian counter, in that order; the counter goes last, as in the
    // client's search.
    const Hash32 h = sha256({as_bytes(kPowLabel), preimage, ByteView(counter, 8)});
    return leading_zero_bits_at_least(h, bits);
}

// Leaves out pow and the capability, because the counter is searched over this preimage and the
// capability is computed after the counter is found.
std::array<uint8_t, kPowPreimageSize> relay_pow_preimage(RelayOp op, const QueueId& queue_id, uint64_t ts,
                                                         uint64_t nonce, const Hash32& payload_digest) {
    ByteWriter w(kPowPreimageSize);
    w.u8(static_cast<uint8_t>(op)).bytes(queue_id).u64(ts).u64(nonce).bytes(payload_digest);
    std::array<uint8_t, kPowPreimageSize> out;
    std::copy(w.buffer().begin(), w.buffer().end(), out.begin());
    return out;
}

Hash32 relay_capability_digest(Key32 key, RelayOp op, const QueueId& queue_id, uint64_t ts, uint64_t nonce,
                               uint64_t pow, const Hash32& payload_digest) {
    const auto msg = request_mac_message(kCapabilityLabel, op, queue_id, ts, nonce, pow, payload_digest);
    return hmac_sha256(key, {msg});
}

Hash32 relay_capability(Key32 key, RelayOp op, const QueueId& queue_id, uint64_t ts, uint64_t nonce, uint64_t pow,
                        ByteView payload) {
    return relay_capability_digest(key, op, queue_id, ts, nonce, pow, relay_payload_digest(payload));
}

Hash32 relay_request_id(RelayOp op, const RelayRequest& request, const Hash32& payload_digest) {
    const auto msg = request_mac_message(kRequestIdLabel, op, request.queue_id, request.ts, request.nonce,
                                         request.pow, payload_digest);
    // A plain hash with no key, so the relay can compute it whether or not it has a relay key; the
    // capability is not included, so two requests that differ only in capability share one id and
    // the second is a replay.
    return sha256(msg);
}

RelayRequestDraft relay_draft_request(RelayOp op, const QueueId& queue_id, uint64_t ts, ByteView payload) {
    RelayRequestDraft draft;
    draft.op = op;
    draft.request.queue_id = queue_id;
    draft.request.ts = ts;
    uint8_t nonce[8];
    // The random nonce gives two requests with the same queue, time and payload different ids and
    // different work.
    random_bytes(nonce);
    draft.request.nonce = load_be64(nonce);
    draft.payload_digest = relay_payload_digest(payload);
    return draft;
}

Sha256CounterHash RelayRequestDraft::pow_hash() const {
    return pow_counter_hash(relay_pow_preimage(op, request.queue_id, request.ts, request.nonce, payload_digest));
}

RelayRequest relay_complete_request(const RelayRequestDraft& draft, std::optional<Key32> key, uint64_t pow) {
    // Without a key the capability keeps the draft's value; relays with no relay_key do not check
    // it.
    RelayRequest req = draft.request;
    req.pow = pow;
    // The capability covers the counter, so it can only follow the search.
    if (key)
        req.capability =
            relay_capability_digest(*key, draft.op, req.queue_id, req.ts, req.nonce, req.pow, draft.payload_digest);
    return req;
}

std::optional<RelayRequest> relay_build_request(RelayOp op, std::optional<Key32> key, const QueueId& queue_id,
                                                uint64_t ts, ByteView payload, uint8_t bits) {
    const RelayRequestDraft draft = relay_draft_request(op, queue_id, ts, payload);
    const auto pow = draft.pow_hash().first_with_leading_zeros(bits);
    // The search may find no counter, and then no request is built.
    if (!pow) return std::nullopt;
    return relay_complete_request(draft, key, *pow);
}

RelayVerdict relay_authorize_digest(RelayState& state, RelayOp op, const RelayRequest& request,
                                    const Hash32& payload_digest, uint64_t now) {
    // Stale comes first, before any hashing: with max_skew 30 and now 1000, ts 970 and 1030 pass
    // and 969 is stale.
    if (abs_diff(request.ts, now) > state.max_skew) return RelayVerdict::Stale;

    // A relay with no relay key does not check the capability field at all.
    if (state.relay_key) {
        const Hash32 expected = relay_capability_digest(state.relay_key->span(), op, request.queue_id, request.ts,
                                                        request.nonce, request.pow, payload_digest);
        if (!ct_equal(expected, request.capability)) return RelayVerdict::BadCapability;
    }

    const auto preimage = relay_pow_preimage(op, request.queue_id, request.ts, request.nonce, payload_digest);
    if (!pow_ok(preimage, state.pow_bits, request.pow)) return RelayVerdict::BadPow;

    const Hash32 id = relay_request_id(op, request, payload_digest);
    // Old entries are dropped before the lookup; only a request that passed every other check is
    // recorded, so a refused one does not use up its id.
    state.seen.expire(now, replay_window(state));
    if (state.seen.contains(id)) return RelayVerdict::Replay;
    state.seen.insert(id, request.ts);
    return RelayVerdict::Accepted;
}

RelayVerdict relay_authorize(RelayState& state, RelayOp op, const RelayRequest& request, ByteView payload,
                             uint64_t now) {
    return relay_authorize_digest(state, op, request, relay_payload_digest(payload), now);
}

RelayVerdict relay_deposit(RelayState& state, const RelayRequest& request, HashedBlob blob, uint64_t now) {
    const RelayVerdict v = relay_authorize_digest(state, RelayOp::Deposit, request, blob.digest, now);
    if (v != RelayVerdict::Accepted) return v;
    // The last second of the clock marks a removal in the snapshot file; a
    // blob stored then is stored a second earlier.
    const uint64_t stored_at = std::min(now, kSnapshotRemovalMark - 1);
    // The first deposit creates the queue, and blobs keep their arrival order.
    state.queues[request.queue_id].push_back(
        StoredBlob{std::make_shared<const Bytes>(std::move(blob.blob)), stored_at});
    return v;
}

RelayVerdict relay_deposit(RelayState& state, const RelayRequest& request, Bytes blob, uint64_t now) {
    return relay_deposit(state, request, hash_blob(std::move(blob)), now);
}

RelayBlobs relay_take(RelayState& state, const RelayRequest& request, uint64_t now,
                      std::optional<uint64_t> max_encoded, std::vector<SnapshotRecord>* removed) {
    RelayBlobs out;
    out.verdict = relay_authorize_digest(state, RelayOp::Take, request, empty_payload_digest(), now);
    if (!out.accepted()) return out;
    auto it = state.queues.find(request.queue_id);
    // An accepted take of an unknown queue returns an empty list, not an error verdict.
    if (it == state.queues.end()) return out;

    std::deque<StoredBlob>& q = it->second;
    const std::vector<size_t> served = select_blobs(q, now, state.ttl, max_encoded);
    out.blobs.reserve(served.size());
    // Served blobs move out; the rest stays in order unless it has expired.
    std::deque<StoredBlob> kept;
    // served holds ascending indexes, so the single cursor next walks it in step with i.
    size_t next = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        if (next < served.size() && served[next] == i) {
            // A copy: a snapshot being written may share the bytes.
            out.blobs.push_back(*q[i].blob);
            ++next;
        } else if (unexpired(q[i], now, state.ttl)) {
            kept.push_back(std::move(q[i]));
            continue;
        }
        // Served and expired blobs both reach this line and are reported as removed along with
        // their shared bytes; kept blobs skip it through continue.
        if (removed) removed->push_back(SnapshotRecord{request.queue_id, q[i].stored_at, q[i].blob});
    }
    // A queue left empty is erased, so the map never keeps empty queues.
    if (kept.empty())
        state.queues.erase(it);
    else
        q = std::move(kept);
    return out;
}

RelayBlobs relay_fetch(RelayState& state, const RelayRequest& request, uint64_t now,
                       std::optional<uint64_t> max_encoded) {
    RelayBlobs out;
    out.verdict = relay_authorize_digest(state, RelayOp::Fetch, request, empty_payload_digest(), now);
    if (!out.accepted()) return out;
    auto it = state.queues.find(request.queue_id);
    if (it == state.queues.end()) return out;
    const std::deque<StoredBlob>& q = it->second;
    // Serves the same selection as a take but removes nothing; expired blobs stay until a take or
    // purge drops them.
    for (size_t i : select_blobs(q, now, state.ttl, max_encoded)) out.blobs.push_back(*q[i].blob);
    return out;
}

void relay_purge(RelayState& state, uint64_t now, std::vector<SnapshotRecord>* removed) {
    for (auto it = state.queues.begin(); it != state.queues.end();) {
        std::deque<StoredBlob>& q = it->second;
        std::erase_if(q, [&](const StoredBlob& b) {
            if (unexpired(b, now, state.ttl)) return false;
            // Each expired blob is reported before erase_if drops it.
            if (removed) removed->push_back(SnapshotRecord{it->first, b.stored_at, b.blob});
            return true;
        });
        if (q.empty())
            it = state.queues.erase(it);
        else
            ++it;
    }
    // The replay cache is trimmed here too, so it shrinks even when no requests arrive.
    state.seen.expire(now, replay_window(state));
}

std::vector<SnapshotRecord> relay_snapshot(const RelayState& state) {
    std::vector<SnapshotRecord> out;
    // Queues are visited in id order and blobs in stored order.
    for (const auto& [id, q] : state.queues)
        for (const StoredBlob& b : q) {
            // Every blob its length field can describe, at most as many as
            // the count field can.
            if (out.size() == kSnapshotMaxRecords) return out;
            if (static_cast<uint64_t>(b.blob->size()) <= kSnapshotMaxBlob) out.push_back(SnapshotRecord{id, b.stored_at, b.blob});
        }
    return out;
}

SnapshotCountField snapshot_count_field(uint64_t count) {
    // The count is written as a big-endian u32; a larger count ends the process.
    if (count > kSnapshotMaxRecords) fatal("snapshot count beyond its field");
    SnapshotCountField out;
    store_be32(out.data(), static_cast<uint32_t>(count));
    return out;
}

SnapshotRecordHeader snapshot_record_header(const SnapshotRecord& record) {
    // The length field is a u32, so a larger blob ends the process; relay_snapshot leaves such
    // blobs out beforehand.
    if (static_cast<uint64_t>(record.blob->size()) > kSnapshotMaxBlob) fatal("snapshot blob beyond its length field");
    SnapshotRecordHeader out;
    FixedWriter w(out);
    w.bytes(record.queue_id).u64(record.stored_at).u32(static_cast<uint32_t>(record.blob->size()));
    if (!w.full()) fatal("snapshot record layout");
    return out;
}

uint64_t snapshot_records_size(std::span<const SnapshotRecord> records) {
    uint64_t size = 0;
    // Header plus body for each record: the exact size serialize_relay_state writes.
    for (const SnapshotRecord& r : records) size += kSnapshotRecordFixedSize + r.blob->size();
    return size;
}

// A u32 count followed by each record's header and body, the layout read_relay_snapshot reads
// back.
Bytes serialize_relay_state(const RelayState& state) {
    const std::vector<SnapshotRecord> records = relay_snapshot(state);
    ByteWriter w(static_cast<size_t>(kSnapshotCountSize + snapshot_records_size(records)));
    w.bytes(snapshot_count_field(records.size()));
    for (const SnapshotRecord& r : records) w.bytes(snapshot_record_header(r)).bytes(*r.blob);
    return w.take();
}

uint64_t snapshot_removal_size(uint64_t blobs) {
    // The ceiling of blobs over the per-record limit: kSnapshotMaxRemovalEntries + 1 blobs need
    // two records, and zero blobs need none.
    const uint64_t records = blobs == 0 ? 0 : (blobs + kSnapshotMaxRemovalEntries - 1) / kSnapshotMaxRemovalEntries;
    return records * kSnapshotRecordFixedSize + blobs * kSnapshotRemovalEntrySize;
}

std::vector<SnapshotRecord> snapshot_removal_records(const QueueId& queue_id,
                                                     std::span<const SnapshotRecord> removed) {
    std::vector<SnapshotRecord> out;
    while (!removed.empty()) {
        const auto part = removed.first(static_cast<size_t>(std::min<uint64_t>(removed.size(), kSnapshotMaxRemovalEntries)));
        removed = removed.subspan(part.size());
        ByteWriter w(static_cast<size_t>(part.size() * kSnapshotRemovalEntrySize));
        for (const SnapshotRecord& r : part)
            w.u64(r.stored_at).u32(static_cast<uint32_t>(r.blob->size())).bytes(relay_payload_digest(*r.blob));
        // Every record carries queue_id as given and the removal mark as its time, whatever queue
        // the input records name.
        out.push_back(SnapshotRecord{queue_id, kSnapshotRemovalMark, std::make_shared<const Bytes>(w.take())});
    }
    return out;
}

std::optional<std::vector<SnapshotRemovalEntry>> parse_snapshot_removal(ByteView body) {
    // A body that is empty or ends partway through an entry is refused as a whole.
    if (body.empty() || body.size() % kSnapshotRemovalEntrySize != 0) return std::nullopt;
    std::vector<SnapshotRemovalEntry> out;
    out.reserve(body.size() / kSnapshotRemovalEntrySize);
    ByteReader r(body);
    while (r.remaining() > 0) {
        SnapshotRemovalEntry e;
        // Whole entries only, so every read succeeds.
        e.stored_at = *r.u64();
        e.length = *r.u32();
        e.digest = *r.array<32>();
        out.push_back(e);
    }
    return out;
}

// Each entry removes at most one blob, the first in queue order whose time, length and digest all
// match; entries with no match are ignored, and the return value counts only blobs actually
// removed.
size_t relay_apply_removal(RelayState& state, const QueueId& queue_id, std::span<const SnapshotRemovalEntry> entries) {
    const auto it = state.queues.find(queue_id);
    if (it == state.queues.end()) return 0;
    std::deque<StoredBlob>& q = it->second;
    size_t removed = 0;
    for (const SnapshotRemovalEntry& e : entries) {
        // Removals take blobs from the front, so the match is found early.
        const auto match = std::find_if(q.begin(), q.end(), [&](const StoredBlob& b) {
            return b.stored_at == e.stored_at && b.blob->size() == e.length &&
                   relay_payload_digest(*b.blob) == e.digest;
        });
        if (match == q.end()) continue;
        q.erase(match);
        ++removed;
    }
    // As in a take, an emptied queue is erased.
    if (q.empty()) state.queues.erase(it);
    return removed;
}

// Records are applied to state as they are read; reading stops at the first truncated record or
// malformed removal body, and what was applied before that stays. Bytes after the counted records
// are never read.
SnapshotLoad read_relay_snapshot(RelayState& state, ByteView file) {
    SnapshotLoad out;
    ByteReader r(file);
    const auto count = r.u32();
    // A file too short to hold its count loads nothing.
    if (!count) return out;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto queue_id = r.array<kQueueIdSize>();
        const auto stored_at = r.u64();
        const auto body = r.u32_prefixed();  // checked against the file before any copy
        if (!queue_id || !stored_at || !body) break;
        if (*stored_at == kSnapshotRemovalMark) {
            const auto entries = parse_snapshot_removal(*body);
            if (!entries) break;
            // Removals can hit blobs that were in state before this load, so the loaded count is
            // clamped at zero instead of wrapping.
            out.blobs -= std::min(out.blobs, relay_apply_removal(state, *queue_id, *entries));
        } else {
            relay_insert_loaded(state, *queue_id, *stored_at, Bytes(body->begin(), body->end()));
            ++out.blobs;
        }
        // records counts removal records as well as blob records.
        ++out.records;
    }
    return out;
}

size_t load_relay_snapshot(RelayState& state, ByteView file) { return read_relay_snapshot(state, file).blobs; }

void relay_insert_loaded(RelayState& state, const QueueId& queue_id, uint64_t stored_at, Bytes blob) {
    // Unlike a deposit, the time is not clamped and expiry is not checked here; expired blobs
    // leave at the next take or purge.
    state.queues[queue_id].push_back(StoredBlob{std::make_shared<const Bytes>(std::move(blob)), stored_at});
}

}  // namespace velmora
