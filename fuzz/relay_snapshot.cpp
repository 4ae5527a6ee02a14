// The relay's snapshot file as a restarting relay reads it: any bytes, since
// the file may be torn or damaged. The reader is lenient and must keep
// exactly the records before the first one that does not fit, as a reference
// reader over byte offsets finds them, each queue in file order, with every
// removal record among them applied (each entry takes the first blob of its
// queue read so far with its time, length and hash), and report the number
// of blobs left. A removal whose body is not whole entries is refused: the
// reader stops before it, the store as the records before it left it. The
// snapshot written from what it kept reads back to the same store, and holds
// each of those blobs once.
//
// Input: a snapshot file.
#include <map>

#include "fuzz_util.hpp"
#include "relay_store.hpp"

namespace velmora::fuzz {
namespace {

struct Record {
    uint64_t stored_at;
    Bytes blob;
    bool operator==(const Record&) const = default;
};
using Queues = std::map<QueueId, std::vector<Record>>;

// The records a lenient reader keeps, read another way.
Queues reference_records(ByteView file, size_t& count) {
    Queues out;
    count = 0;
    size_t blobs = 0;
    if (file.size() < kSnapshotCountSize) return out;
    const uint64_t announced = load_be32(file.data());
    size_t at = kSnapshotCountSize;
    while (count < announced && file.size() - at >= kSnapshotRecordFixedSize) {
        const uint64_t length = load_be32(file.data() + at + kQueueIdSize + 8);
        if (file.size() - at - kSnapshotRecordFixedSize < length) break;
        QueueId id;
        std::copy_n(file.begin() + static_cast<ptrdiff_t>(at), kQueueIdSize, id.begin());
        const uint8_t* blob = file.data() + at + kSnapshotRecordFixedSize;
        const uint64_t stored_at = load_be64(file.data() + at + kQueueIdSize);
        if (stored_at == kSnapshotRemovalMark) {
            if (length == 0 || length % kSnapshotRemovalEntrySize != 0) break;
            for (uint64_t e = 0; e < length; e += kSnapshotRemovalEntrySize) {
                const uint64_t t = load_be64(blob + e);
                const uint64_t n = load_be32(blob + e + 8);
                Hash32 h;
                std::copy_n(blob + e + 12, 32, h.begin());
                auto it = out.find(id);
                if (it == out.end()) continue;
                auto& q = it->second;
                for (auto r = q.begin(); r != q.end(); ++r)
                    if (r->stored_at == t && r->blob.size() == n && sha256(r->blob) == h) {
                        q.erase(r);
                        --blobs;
                        break;
                    }
                if (q.empty()) out.erase(it);
            }
        } else {
            out[id].push_back(Record{stored_at, Bytes(blob, blob + length)});
            ++blobs;
        }
        at += kSnapshotRecordFixedSize + length;
        ++count;
    }
    count = blobs;
    return out;
}

Queues queues_of(const RelayState& state) {
    Queues out;
    for (const auto& [id, q] : state.queues)
        for (const StoredBlob& b : q) out[id].push_back(Record{b.stored_at, *b.blob});
    return out;
}

}  // namespace

std::vector<Seed> seeds() {
    FuzzRandom rng(1);
    RelayState state;
    QueueId a{}, b{};
    a.fill(0xa0);
    b.fill(0xb0);
    relay_insert_loaded(state, a, 100, Bytes{'o', 'n', 'e'});
    relay_insert_loaded(state, b, 101, Bytes{});
    relay_insert_loaded(state, a, 102, Bytes(40, 'x'));
    const Bytes file = serialize_relay_state(state);
    Bytes torn(file.begin(), file.end() - 5);
    Bytes announced_more = file;
    announced_more[3] = 9;
    // The three records, then the removal of "one" and a blob that was never
    // there, then another record.
    Bytes with_removal = file;
    with_removal[3] = 5;
    const std::vector<SnapshotRecord> removed{
        SnapshotRecord{a, 100, std::make_shared<const Bytes>(Bytes{'o', 'n', 'e'})},
        SnapshotRecord{a, 7, std::make_shared<const Bytes>(Bytes{'z'})}};
    for (const SnapshotRecord& r : snapshot_removal_records(a, removed)) {
        const SnapshotRecordHeader head = snapshot_record_header(r);
        with_removal.insert(with_removal.end(), head.begin(), head.end());
        with_removal.insert(with_removal.end(), r.blob->begin(), r.blob->end());
    }
    Bytes damaged_removal = with_removal;
    const SnapshotRecordHeader later = snapshot_record_header(SnapshotRecord{b, 103, std::make_shared<const Bytes>(Bytes{'t'})});
    with_removal.insert(with_removal.end(), later.begin(), later.end());
    with_removal.push_back('t');
    damaged_removal.pop_back();  // the removal's body no longer whole entries (its length says more)
    return {{"three_records", file}, {"torn_last_record", torn}, {"count_above_records", announced_more},
            {"empty_store", Bytes{0, 0, 0, 0}}, {"removal_then_record", with_removal},
            {"torn_removal", damaged_removal}};
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView file(data, size);
    FuzzRandom rng(file);  // the store's hash keys
    size_t count = 0;
    const Queues expected = reference_records(file, count);

    RelayState state;
    FUZZ_CHECK(load_relay_snapshot(state, file) == count);
    FUZZ_CHECK(queues_of(state) == expected);

    const Bytes written = serialize_relay_state(state);
    uint64_t size_expected = kSnapshotCountSize;
    for (const auto& [id, records] : expected)
        for (const Record& r : records) size_expected += kSnapshotRecordFixedSize + r.blob.size();
    FUZZ_CHECK(written.size() == size_expected);
    RelayState reloaded;
    FUZZ_CHECK(load_relay_snapshot(reloaded, written) == count);
    FUZZ_CHECK(queues_of(reloaded) == expected);
    return 0;
}
