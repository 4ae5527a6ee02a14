// Media in chunks: the descriptor that arrives inside an offline message, and
// the decryption of a chunk set fetched from the relay.
//
// Input: u8 mode, then
//   0 (descriptor): any bytes. They parse exactly when at least 101 bytes,
//     a name length of at most 64, exactly 101 + that many bytes and a UTF-8
//     name; what parses writes back to the very input.
//   1 (decrypt): u8 size class and u16 size (see media_size), u8 fill, then
//     changes (see Change) to the descriptor and the chunks of an honest
//     set. The result is present exactly when the chunks are the very ones
//     sent, the key, media id and count unchanged, the digest the sent one
//     (or recomputed over the changed chunks, as a sender could) and the
//     total length within count * 49152; it is then the data, zero-padded
//     to whole chunks, cut to the descriptor's total length. Name and expiry
//     are not looked at. (A set of no chunks with a count of 0, a length of
//     0 and the digest of nothing opens too, to nothing, under any key.)
#include <string>

#include "fuzz_util.hpp"
#include "media.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Descriptor = 0, Decrypt = 1 };
constexpr uint8_t kModes = 2;

enum class Change : uint8_t {
    Total = 0,        // u32 new total length
    Count = 1,        // s8 added to the count
    Digest = 2,       // u8 offset, u8 mask
    Key = 3,          // u8 offset, u8 mask
    MediaId = 4,      // u8 offset, u8 mask
    NameExpiry = 5,   // u8 name byte, u64 expiry
    ChunkByte = 6,    // u8 chunk, u16 offset, u8 mask
    DropChunk = 7,    // u8 chunk
    RepeatChunk = 8,  // u8 chunk: a copy inserted after it
    SwapChunks = 9,   // u8 chunk, u8 chunk
    CutChunk = 10,    // u8 chunk, u16 new length
    Redigest = 11,    // the digest over the chunks as they are now
};
constexpr uint8_t kChanges = 12;
constexpr size_t kMaxChanges = 8;

// Sizes that matter: small ones, those around a chunk boundary, up to three chunks.
size_t media_size(uint8_t size_class, uint16_t v) {
    switch (size_class % 4) {
        case 0: return v % 300;
        case 1: return kMediaChunkSize - 8 + v % 17;
        case 2: return 2 * kMediaChunkSize - 8 + v % 17;
        default: return v % (3 * kMediaChunkSize);
    }
}

void descriptor(Input& in) {
    const Bytes bytes = in.rest();
    const auto d = media_descriptor_from_bytes(bytes);
    const bool expected = bytes.size() >= kMediaDescriptorFixedSize && bytes[100] <= kMaxMediaNameSize &&
                          bytes.size() == kMediaDescriptorFixedSize + bytes[100] &&
                          is_valid_utf8(ByteView(bytes).subspan(kMediaDescriptorFixedSize));
    FUZZ_CHECK(d.has_value() == expected);
    if (d) FUZZ_CHECK(media_descriptor_to_bytes(*d).get() == bytes);
}

void decrypt(Input& in, ByteView input) {
    FuzzRandom rng(input);  // key and media id
    const uint8_t size_class = in.u8();
    Bytes data(media_size(size_class, in.u16()));
    const uint8_t fill = in.u8();
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(fill + i * 7);
    const auto plan = media_encrypt(data, "image/png", 1'800'000'000);
    FUZZ_CHECK(plan.has_value());
    const MediaDescriptor& sent = plan->descriptor;
    FUZZ_CHECK(sent.chunk_count == plan->chunks.size() && sent.total_length == data.size());

    MediaDescriptor d = sent;
    std::vector<Bytes> chunks = plan->chunks;
    auto chunk_at = [&](uint8_t i) -> size_t { return chunks.empty() ? 0 : i % chunks.size(); };
    for (size_t n = 0; n < kMaxChanges && !in.empty(); ++n) {
        switch (static_cast<Change>(in.u8() % kChanges)) {
            case Change::Total: d.total_length = in.u32(); break;
            case Change::Count: d.chunk_count += static_cast<uint32_t>(static_cast<int8_t>(in.u8())); break;
            case Change::Digest: d.digest[in.u8() % 32] ^= in.u8(); break;
            case Change::Key: d.key[in.u8() % 32] ^= in.u8(); break;
            case Change::MediaId: d.media_id[in.u8() % kMediaIdSize] ^= in.u8(); break;
            case Change::NameExpiry:
                d.name = std::string(1, static_cast<char>(in.u8()));
                d.expires = in.u64();
                break;
            case Change::ChunkByte: {
                const size_t c = chunk_at(in.u8());
                const uint16_t offset = in.u16();
                const uint8_t mask = in.u8();
                if (!chunks.empty() && !chunks[c].empty()) chunks[c][offset % chunks[c].size()] ^= mask;
                break;
            }
            case Change::DropChunk:
                if (!chunks.empty()) chunks.erase(chunks.begin() + static_cast<ptrdiff_t>(chunk_at(in.u8())));
                break;
            case Change::RepeatChunk:
                if (!chunks.empty()) {
                    const size_t c = chunk_at(in.u8());
                    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(c) + 1, chunks[c]);
                }
                break;
            case Change::SwapChunks: {
                const size_t a = chunk_at(in.u8());
                const size_t b = chunk_at(in.u8());
                if (!chunks.empty()) std::swap(chunks[a], chunks[b]);
                break;
            }
            case Change::CutChunk: {
                const size_t c = chunk_at(in.u8());
                const uint16_t length = in.u16();
                if (!chunks.empty()) chunks[c].resize(std::min<size_t>(chunks[c].size(), length));
                break;
            }
            case Change::Redigest: {
                Sha256Stream s;
                for (const Bytes& c : chunks) s.update(c);
                d.digest = s.finish();
                break;
            }
        }
    }

    const auto got = media_decrypt(d, chunks);
    const bool opens = chunks == plan->chunks && d.key == sent.key && d.media_id == sent.media_id &&
                       d.chunk_count == sent.chunk_count && d.digest == sent.digest &&
                       d.total_length <= uint64_t{d.chunk_count} * kMediaChunkSize;
    // A set of no chunks, with the digest of nothing, holds no data under any key.
    const bool empty_set = chunks.empty() && d.chunk_count == 0 && d.total_length == 0 && d.digest == sha256({});
    FUZZ_CHECK(got.has_value() == (opens || empty_set));
    if (!got) return;
    if (!opens) {
        FUZZ_CHECK(got->empty());
        return;
    }
    Bytes padded = data;
    padded.resize(size_t{sent.chunk_count} * kMediaChunkSize, 0);
    padded.resize(static_cast<size_t>(d.total_length));
    FUZZ_CHECK(*got == padded);
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& body) {
        ByteWriter w;
        body(w);
        out.push_back({std::move(name), w.take()});
    };
    auto change = [](ByteWriter& w, Change c) { w.u8(static_cast<uint8_t>(c)); };
    auto decrypt_mode = [](ByteWriter& w, uint8_t size_class, uint16_t size) {
        w.u8(static_cast<uint8_t>(Mode::Decrypt)).u8(size_class).u16(size).u8(0x31);
    };

    {
        FuzzRandom rng(1);
        const auto plan = media_encrypt(as_bytes("photo bytes"), "image/jpeg", 1'700'000'000);
        make("descriptor_jpeg", [&](ByteWriter& w) {
            w.u8(static_cast<uint8_t>(Mode::Descriptor)).bytes(media_descriptor_to_bytes(plan->descriptor).get());
        });
        MediaDescriptor long_name = plan->descriptor;
        long_name.name = std::string(kMaxMediaNameSize, 'n');
        Bytes too_long = media_descriptor_to_bytes(long_name).get();
        too_long[100] = kMaxMediaNameSize + 1;
        too_long.push_back('n');
        make("descriptor_name_65", [&](ByteWriter& w) {
            w.u8(static_cast<uint8_t>(Mode::Descriptor)).bytes(too_long);
        });
    }
    make("decrypt_small_honest", [&](ByteWriter& w) { decrypt_mode(w, 0, 11); });
    make("decrypt_empty_cut_to_zero", [&](ByteWriter& w) {
        decrypt_mode(w, 0, 0); change(w, Change::Total); w.u32(0); });
    make("decrypt_two_chunks_total_raised", [&](ByteWriter& w) {
        decrypt_mode(w, 1, 9); change(w, Change::Total); w.u32(2 * kMediaChunkSize); });
    make("decrypt_total_beyond_chunks", [&](ByteWriter& w) {
        decrypt_mode(w, 0, 5); change(w, Change::Total); w.u32(kMediaChunkSize + 1); });
    make("decrypt_swapped_and_redigested", [&](ByteWriter& w) {
        decrypt_mode(w, 2, 16); change(w, Change::SwapChunks); w.u8(0).u8(2); change(w, Change::Redigest); });
    make("decrypt_dropped_last_count_lowered", [&](ByteWriter& w) {
        decrypt_mode(w, 1, 12);
        change(w, Change::DropChunk); w.u8(1);
        change(w, Change::Count); w.u8(0xFF);
        change(w, Change::Total); w.u32(100);
        change(w, Change::Redigest);
    });
    make("decrypt_cut_chunk_redigested", [&](ByteWriter& w) {
        decrypt_mode(w, 0, 40); change(w, Change::CutChunk); w.u8(0).u16(56); change(w, Change::Redigest); });
    make("decrypt_name_and_expiry_free", [&](ByteWriter& w) {
        decrypt_mode(w, 0, 3); change(w, Change::NameExpiry); w.u8(0xFF).u64(0); });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Descriptor: descriptor(in); break;
        case Mode::Decrypt: decrypt(in, ByteView(data, size)); break;
    }
    return 0;
}
