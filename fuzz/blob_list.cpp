// The body of a relay's Blobs reply as a client reads it. The reader is
// lenient: it keeps the blobs before the first entry that does not fit in
// the body and stops after the announced count, whatever follows. So what it
// keeps must be exactly the entries a reference reader over byte offsets
// finds, the announced count must be the body's first four bytes, and
// writing the kept blobs with that count back must give exactly the bytes it
// read (the whole body when nothing was left over).
//
// Input: a reply body.
#include "fuzz_util.hpp"
#include "relay/relay_client.hpp"

namespace velmora::fuzz {

std::vector<Seed> seeds() {
    const std::vector<Bytes> blobs = {Bytes{'a', 'b'}, Bytes{}, Bytes(300, 'z')};
    const Bytes whole = encode_blob_list(blobs);
    Bytes torn(whole.begin(), whole.end() - 1);
    Bytes trailing = whole;
    trailing.push_back(0x42);
    return {{"three_blobs", whole},
            {"more_announced_than_sent", encode_blob_list(blobs, 7)},
            {"last_entry_torn", torn},
            {"bytes_after_the_count", trailing},
            {"count_only", encode_blob_list({})},
            {"short_count", Bytes{0, 0}}};
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView body(data, size);
    std::vector<Bytes> expected;
    uint32_t announced = 0;
    size_t at = 0;
    if (size >= kBlobListCountSize) {
        announced = load_be32(data);
        at = kBlobListCountSize;
        while (expected.size() < announced && size - at >= kBlobListEntryOverhead) {
            const uint64_t length = load_be32(data + at);
            if (size - at - kBlobListEntryOverhead < length) break;
            at += kBlobListEntryOverhead;
            expected.emplace_back(data + at, data + at + length);
            at += length;
        }
    }

    const BlobListReply reply = decode_blob_list(body);
    FUZZ_CHECK(reply.announced == announced);
    FUZZ_CHECK(reply.blobs == expected);
    if (size < kBlobListCountSize) return 0;
    const Bytes written = encode_blob_list(reply.blobs, reply.announced);
    FUZZ_CHECK(written == Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(at)));
    if (at == size && reply.blobs.size() == announced) FUZZ_CHECK(encode_blob_list(reply.blobs) == written);
    return 0;
}
