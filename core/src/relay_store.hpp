// The relay's core: an oblivious store of opaque blobs under 32-byte queue
// ids, the rules that admit a request (clock skew, capability MAC on a gated
// relay, proof of work, replay cache), the client's construction of a request,
// and the maintenance a server needs (purge, snapshot, reload).
//
// RelayState has no lock of its own: the server serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

inline constexpr size_t kQueueIdSize = 32;
inline constexpr size_t kCapabilitySize = 32;
// Allowed distance between a request's clock and the relay's; the relay
// command uses this value.
inline constexpr uint64_t kRelayMaxSkew = 300;

using QueueId = std::array<uint8_t, kQueueIdSize>;

// The operation a request asks for. It never travels as a byte of its own
// (the frame kind stands for it) but it is bound into every hash and MAC.
enum class RelayOp : uint8_t {
    Deposit = 1,  // store a blob; the blob is the payload
    Take = 2,     // return the queue's blobs and remove them; empty payload
    Fetch = 3,    // return copies of the queue's blobs; empty payload
};

// What a client attaches to every request, in memory order.
struct RelayRequest {
    QueueId queue_id{};
    std::array<uint8_t, kCapabilitySize> capability{};  // all zero without a relay key
    uint64_t ts = 0;     // client clock, Unix seconds
    uint64_t nonce = 0;  // 8 random bytes read big-endian
    uint64_t pow = 0;    // proof-of-work counter

    bool operator==(const RelayRequest&) const = default;
};

// The wire form of a request's first 88 bytes. Its field order differs from
// RelayRequest's: queue id, ts, nonce, pow, then the capability.
inline constexpr size_t kRelayRequestHeaderSize = 88;
using RelayRequestHeader = std::array<uint8_t, kRelayRequestHeaderSize>;
RelayRequestHeader encode_relay_request_header(const RelayRequest& request);
// The bound of every frame body the relay reads: a request's header and
// what it carries share one frame.
inline constexpr uint64_t kRelayFrameBodyLimit = 65536;
RelayRequest decode_relay_request_header(std::span<const uint8_t, kRelayRequestHeaderSize> header);

// Outcome of authorising a request. The names of 0-3 are also the texts of a
// relay's rejection reply.
enum class RelayVerdict : uint8_t {
    Stale = 0,
    BadCapability = 1,
    BadPow = 2,
    Replay = 3,
    Accepted = 4,
};
// "Stale", "BadCapability", "BadPow", "Replay"; "Accepted" for code 4.
std::string_view relay_verdict_name(RelayVerdict verdict);

// Hash for 32-byte keys chosen by clients (queue ids) or derived from their
// requests (request ids). Keyed with a per-map random seed so that a client
// cannot aim many keys at one bucket.
class KeyedIdHash {
public:
    KeyedIdHash();
    size_t operator()(const std::array<uint8_t, 32>& id) const noexcept;

private:
    uint64_t k0_, k1_;
};

// The ids of accepted requests with the ts each carried, indexed by ts so that
// dropping old entries never walks the whole cache.
class ReplayCache {
public:
    bool contains(const Hash32& id) const { return ids_.count(id) != 0; }
    // Records id with ts (replacing an earlier ts for the same id).
    void insert(const Hash32& id, uint64_t ts);
    // Drops every entry whose ts differs from now by more than window.
    void expire(uint64_t now, uint64_t window);
    size_t size() const noexcept { return ids_.size(); }
    bool empty() const noexcept { return ids_.empty(); }

private:
    using ByTs = std::multimap<uint64_t, Hash32>;
    ByTs by_ts_;
    std::unordered_map<Hash32, ByTs::iterator, KeyedIdHash> ids_;
};

// A stored blob's bytes, never changed once stored: a snapshot being written
// shares them with the store instead of copying them.
using SharedBytes = std::shared_ptr<const Bytes>;

struct StoredBlob {
    SharedBytes blob;        // never null
    uint64_t stored_at = 0;  // relay clock when stored, Unix seconds
};

// A blob with its queue, as a snapshot file records it.
struct SnapshotRecord {
    QueueId queue_id{};
    uint64_t stored_at = 0;
    SharedBytes blob;  // shared with the store, not copied; a removal's body
};

using RelayQueues = std::unordered_map<QueueId, std::deque<StoredBlob>, KeyedIdHash>;

// The relay's whole store.
struct RelayState {
    uint64_t max_skew = kRelayMaxSkew;   // seconds
    uint64_t ttl = 0;                    // seconds a blob lives after it was stored
    std::optional<Secret<32>> relay_key;  // present: gated relay
    uint8_t pow_bits = 0;                // leading zero bits required
    RelayQueues queues;                  // blobs oldest first within a queue
    ReplayCache seen;                    // accepted request ids with their ts
};

// SHA-256 of a request's payload. A server computes it once per request,
// before it takes its store lock, and hands it to the operations below.
Hash32 relay_payload_digest(ByteView payload);

// A deposit's blob with its digest; built by hash_blob so the two always match.
struct HashedBlob {
    Bytes blob;
    Hash32 digest{};
};
HashedBlob hash_blob(Bytes blob);

// Whether pow solves the work for preimage at bits: SHA-256("velmora/v1/pow" ||
// preimage || pow as u64 big-endian) starts with at least bits zero bits.
bool pow_ok(ByteView preimage, uint8_t bits, uint64_t pow);

// The 81 bytes the proof of work covers: op || queue id || ts || nonce ||
// SHA-256(payload).
inline constexpr size_t kPowPreimageSize = 81;
std::array<uint8_t, kPowPreimageSize> relay_pow_preimage(RelayOp op, const QueueId& queue_id, uint64_t ts,
                                                         uint64_t nonce, const Hash32& payload_digest);

// HMAC-SHA256 under the relay key over the request, its counter included.
Hash32 relay_capability(Key32 key, RelayOp op, const QueueId& queue_id, uint64_t ts, uint64_t nonce,
                        uint64_t pow, ByteView payload);
Hash32 relay_capability_digest(Key32 key, RelayOp op, const QueueId& queue_id, uint64_t ts, uint64_t nonce,
                               uint64_t pow, const Hash32& payload_digest);

// The id under which an accepted request is remembered. It does not cover the
// capability field.
Hash32 relay_request_id(RelayOp op, const RelayRequest& request, const Hash32& payload_digest);

// Client side: draws the nonce, searches the first counter that solves the
// work, then computes the capability when a key is given. Absent when no
// counter in the whole u64 range solves the work.
[[nodiscard]] std::optional<RelayRequest> relay_build_request(RelayOp op, std::optional<Key32> key, const QueueId& queue_id,
                                                uint64_t ts, ByteView payload, uint8_t bits);

// The same in three steps, for a caller that searches the counter itself (on
// several threads, each over ranges of its own): relay_draft_request draws
// the nonce and hashes the payload; pow_hash() hashes a counter as the work
// defines it; relay_complete_request sets the counter found and computes the
// capability. Drafting, searching from 0 and completing gives the bytes
// relay_build_request gives for the same nonce.
struct RelayRequestDraft {
    RelayOp op = RelayOp::Deposit;
    RelayRequest request;  // counter and capability still unset
    Hash32 payload_digest{};
    Sha256CounterHash pow_hash() const;
};
RelayRequestDraft relay_draft_request(RelayOp op, const QueueId& queue_id, uint64_t ts, ByteView payload);
RelayRequest relay_complete_request(const RelayRequestDraft& draft, std::optional<Key32> key, uint64_t pow);

// Server side: checks skew, capability, work and replay, in that order, and on
// acceptance records the request id. now is the relay clock.
RelayVerdict relay_authorize(RelayState& state, RelayOp op, const RelayRequest& request, ByteView payload,
                             uint64_t now);
RelayVerdict relay_authorize_digest(RelayState& state, RelayOp op, const RelayRequest& request,
                                    const Hash32& payload_digest, uint64_t now);

// Authorises as a deposit over the blob; on acceptance appends (blob, now) to
// the queue. A refused blob is dropped and the store is unchanged.
RelayVerdict relay_deposit(RelayState& state, const RelayRequest& request, HashedBlob blob, uint64_t now);
RelayVerdict relay_deposit(RelayState& state, const RelayRequest& request, Bytes blob, uint64_t now);

// Size of a reply's blob list: a 4-byte count, then each blob behind a 4-byte
// length.
inline constexpr uint64_t kBlobListCountSize = 4;
inline constexpr uint64_t kBlobListEntryOverhead = 4;

struct RelayBlobs {
    RelayVerdict verdict = RelayVerdict::Accepted;
    std::vector<Bytes> blobs;  // only when accepted
    bool accepted() const noexcept { return verdict == RelayVerdict::Accepted; }
};

// Take and fetch serve the queue's unexpired blobs in stored order. Without a
// budget they serve all of them; with one they serve the longest run from the
// front whose blob-list encoding fits within max_encoded bytes, and a blob
// that could not fit even alone is passed over (it stays queued until it
// expires; deposits are bounded by the frame so this only concerns blobs
// reloaded from a damaged snapshot). What a take does not serve stays queued,
// in order; only expired blobs are dropped.
//
// A take that is given `removed` appends there every blob it removes, served
// or expired, in stored order, each with its queue and stored_at.
RelayBlobs relay_take(RelayState& state, const RelayRequest& request, uint64_t now,
                      std::optional<uint64_t> max_encoded = std::nullopt,
                      std::vector<SnapshotRecord>* removed = nullptr);
RelayBlobs relay_fetch(RelayState& state, const RelayRequest& request, uint64_t now,
                       std::optional<uint64_t> max_encoded = std::nullopt);

// Drops expired blobs, queues left empty and replay entries too old to matter;
// with `removed`, appends there every blob it drops.
void relay_purge(RelayState& state, uint64_t now, std::vector<SnapshotRecord>* removed = nullptr);

// The snapshot a relay keeps on disk to survive restarts: a u32 count, then
// that many records, each a queue id, stored_at u64 and a body behind a u32
// length. A reader restores the records in file order, so a file holds every
// queue's blobs in stored order; records of different queues may interleave.
//
// A record is a stored blob, or, when its stored_at is kSnapshotRemovalMark,
// a removal: blobs that left the queue after their records were written, so
// that a relay can record what a pull or a sweep removes without writing the
// whole store again. Its body is one entry per removed blob: the blob's
// stored_at (u64), length (u32) and SHA-256. Reading it removes, for each
// entry in order, the first blob of the queue as read so far that matches all
// three (blobs that match all three are the same blob to every reader). No
// blob has that stored_at: a deposit stores at most the second before.
inline constexpr uint64_t kSnapshotCountSize = 4;
inline constexpr uint64_t kSnapshotRecordFixedSize = kQueueIdSize + 8 + 4;
inline constexpr uint64_t kSnapshotMaxRecords = 0xFFFFFFFF;
inline constexpr uint64_t kSnapshotMaxBlob = 0xFFFFFFFF;
inline constexpr uint64_t kSnapshotRemovalMark = 0xFFFFFFFFFFFFFFFF;
inline constexpr uint64_t kSnapshotRemovalEntrySize = 8 + 4 + 32;
// Entries in one removal record at most; a longer removal takes several.
inline constexpr uint64_t kSnapshotMaxRemovalEntries = kSnapshotMaxBlob / kSnapshotRemovalEntrySize;
using SnapshotCountField = std::array<uint8_t, kSnapshotCountSize>;
using SnapshotRecordHeader = std::array<uint8_t, kSnapshotRecordFixedSize>;

// One record per stored blob, queue after queue, every queue in stored order;
// expired blobs not yet purged included. A blob too long for its length
// field, or any beyond what the count can say, is left out.
std::vector<SnapshotRecord> relay_snapshot(const RelayState& state);
// The file's first 4 bytes for a count of at most kSnapshotMaxRecords.
SnapshotCountField snapshot_count_field(uint64_t count);
// The 44 bytes before a record's body.
SnapshotRecordHeader snapshot_record_header(const SnapshotRecord& record);
// Bytes the records take in the file (their headers and bodies).
uint64_t snapshot_records_size(std::span<const SnapshotRecord> records);
// The removal records for blobs removed from one queue (each removed
// record's stored_at and blob), in the order given: one record per
// kSnapshotMaxRemovalEntries. Hashes every removed blob.
std::vector<SnapshotRecord> snapshot_removal_records(const QueueId& queue_id,
                                                     std::span<const SnapshotRecord> removed);
// Bytes snapshot_removal_records takes in the file for `blobs` removed blobs.
uint64_t snapshot_removal_size(uint64_t blobs);
// One entry of a removal record's body.
struct SnapshotRemovalEntry {
    uint64_t stored_at = 0;
    uint32_t length = 0;
    Hash32 digest{};
    bool operator==(const SnapshotRemovalEntry&) const = default;
};
// A removal record's body; absent when it is not one (empty, or not whole
// entries).
std::optional<std::vector<SnapshotRemovalEntry>> parse_snapshot_removal(ByteView body);
// Removes from the queue, for each entry in order, the first blob matching
// it; drops the queue once empty. Returns the number removed.
size_t relay_apply_removal(RelayState& state, const QueueId& queue_id, std::span<const SnapshotRemovalEntry> entries);
// The whole file for the state: the count, then relay_snapshot's records.
Bytes serialize_relay_state(const RelayState& state);
// What a load found in a file.
struct SnapshotLoad {
    size_t blobs = 0;      // blobs its records added, less those its removals took
    uint64_t records = 0;  // records read (blobs and removals)
};
// Appends the snapshot's records to state in file order, applying removals
// as they come; stops quietly at the first record that does not fit or a
// removal whose body is damaged (a torn or damaged file keeps what it holds
// before the damage). Bytes after the counted records are ignored.
SnapshotLoad read_relay_snapshot(RelayState& state, ByteView file);
// The same, returning the number of blobs restored.
size_t load_relay_snapshot(RelayState& state, ByteView file);
void relay_insert_loaded(RelayState& state, const QueueId& queue_id, uint64_t stored_at, Bytes blob);

}  // namespace velmora
