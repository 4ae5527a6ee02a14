// The relay's snapshot file as a restarting relay reads it: any bytes, since
// the file may be torn or damaged. The reader is lenient and must keep
// exactly the records before the first one that does not fit, as a reference
// reader over byte offsets finds them, each queue in file order, and report
// their number. The snapshot written from what it kept reads back to the
// same store, and holds each of those records once.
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
    if (file.size() < kSnapshotCountSize) return out;
    const uint64_t announced = load_be32(file.data());
    size_t at = kSnapshotCountSize;
    while (count < announced && file.size() - at >= kSnapshotRecordFixedSize) {
        const uint64_t length = load_be32(file.data() + at + kQueueIdSize + 8);
        if (file.size() - at - kSnapshotRecordFixedSize < length) break;
        QueueId id;
        std::copy_n(file.begin() + static_cast<ptrdiff_t>(at), kQueueIdSize, id.begin());
        const uint8_t* blob = file.data() + at + kSnapshotRecordFixedSize;
        out[id].push_back(Record{load_be64(file.data() + at + kQueueIdSize), Bytes(blob, blob + length)});
        at += kSnapshotRecordFixedSize + length;
        ++count;
    }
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
    return {{"three_records", file}, {"torn_last_record", torn}, {"count_above_records", announced_more},
            {"empty_store", Bytes{0, 0, 0, 0}}};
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
