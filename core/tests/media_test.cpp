/*
 * Tests chunked media encryption. media_encrypt turns data, a name and an expiry into a MediaPlan:
 * sealed fixed-size chunks plus a descriptor with the key, media id, lengths, digest, expiry and
 * name. media_decrypt takes the descriptor and chunks back to the data. The layout test rebuilds
 * each chunk's associated data by hand and opens the chunk with aead_decrypt. Other tests cover
 * sizes at chunk edges, the size limit, tampering, and the descriptor's byte form and parser.
 */
#include "media.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::B;
using test::hex;

// Fixed expiry that the tests only check is carried into the descriptor unchanged.
constexpr uint64_t kExpires = 1'700'000'000 + 1'209'600;

// A MediaId with every byte equal to b, so two ids differ in every byte.
MediaId id_of(uint8_t b) {
    MediaId id;
    id.fill(b);
    return id;
}

// Byte i is (i*31+7) mod 256, for example 7, 38, 69 for i = 0, 1, 2, so the data is not all one
// value.
Bytes patterned(size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    return data;
}

TEST(MediaKnownAnswers, ChunkLocatorsAndNonce) {
    EXPECT_EQ(to_hex(media_chunk_locator(id_of(0x77), 0)),
              "961778b6247631e2c121d1c1315684a7d95ce75a2db16fd5d3d8fc169b5ded11");
    EXPECT_EQ(to_hex(media_chunk_locator(id_of(0x77), 1)),
              "7fea11d5762d3507eee91a936ecbccdd3c4184a27aedfdd0ebcec2f7866f4894");
    std::array<uint8_t, 32> key;
    key.fill(0x88);
    // The nonce is 12 bytes and depends on key, media id and chunk index.
    EXPECT_EQ(to_hex(media_chunk_nonce(key, id_of(0x77), 0)), "bbfb2061affed08dd3776c0e");
    EXPECT_NE(media_chunk_nonce(key, id_of(0x77), 1), media_chunk_nonce(key, id_of(0x77), 0));
    EXPECT_NE(media_chunk_locator(id_of(0x78), 0), media_chunk_locator(id_of(0x77), 0));
}

// Draws the key, then the media id; each chunk is the padded plaintext sealed
// under its nonce with media id || index || count as associated data; the
// digest covers the ciphertexts in order.
TEST(MediaEncrypt, ChunksFollowTheLayout) {
    const Bytes key(32, 0x88);
    const Bytes id(16, 0x77);
    const Bytes data = patterned(kMediaChunkSize + 1);
    std::optional<MediaPlan> plan;
    {
        // Scripted values are handed out in draw order, key first and then media id. The block
        // ends the scripted source before the plan is checked.
        test::ScriptedRandom rng({key, id});
        plan = media_encrypt(data, "image/png", kExpires);
    }
    ASSERT_TRUE(plan);
    const MediaDescriptor& d = plan->descriptor;
    EXPECT_EQ(B(d.key.span()), key);
    EXPECT_EQ(B(d.media_id), id);
    EXPECT_EQ(d.total_length, data.size());
    EXPECT_EQ(d.chunk_count, 2u);
    EXPECT_EQ(d.expires, kExpires);
    EXPECT_EQ(d.name, "image/png");
    ASSERT_EQ(plan->chunks.size(), 2u);
    // The digest is SHA-256 over the ciphertexts joined in chunk order, not over the plaintext.
    EXPECT_EQ(d.digest, sha256({plan->chunks[0], plan->chunks[1]}));

    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(plan->chunks[i].size(), kMediaChunkCiphertextSize);
        // The AD is 24 bytes: the 16-byte media id, then the big-endian chunk index at offset 16,
        // then the big-endian chunk count at offset 20.
        Bytes ad = id;
        ad.resize(24);
        store_be32(ad.data() + 16, i);
        store_be32(ad.data() + 20, 2);
        const auto plain = aead_decrypt(d.key, media_chunk_nonce(d.key, d.media_id, i), ad, plan->chunks[i]);
        ASSERT_TRUE(plain) << i;
        // The last chunk's plaintext is the leftover data followed by zeros up to a full chunk.
        // With kMediaChunkSize + 1 bytes of data, chunk 1 holds one data byte and then zeros.
        Bytes expected(kMediaChunkSize, 0);
        const size_t from = i * kMediaChunkSize;
        std::copy(data.begin() + from, data.begin() + std::min(data.size(), from + kMediaChunkSize), expected.begin());
        EXPECT_EQ(*plain, expected) << i;
    }
}

TEST(MediaEncrypt, SizesAroundAChunkRoundTrip) {
    struct Case {
        size_t size;
        uint32_t chunks;
    };
    // Empty data still makes one chunk, exactly one chunk of data stays at one, and one byte more
    // makes two.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{kMediaChunkSize, 1}, Case{kMediaChunkSize + 1, 2},
                         Case{3 * kMediaChunkSize, 3}}) {
        const Bytes data = patterned(c.size);
        const auto plan = media_encrypt(data, "video/mp4", kExpires);
        ASSERT_TRUE(plan) << c.size;
        EXPECT_EQ(plan->descriptor.chunk_count, c.chunks) << c.size;
        EXPECT_EQ(plan->chunks.size(), c.chunks) << c.size;
        // Every ciphertext has the same size whatever the data length, so the padding must be
        // dropped on the way back.
        for (const Bytes& chunk : plan->chunks) EXPECT_EQ(chunk.size(), kMediaChunkCiphertextSize);
        const auto back = media_decrypt(plan->descriptor, plan->chunks);
        ASSERT_TRUE(back) << c.size;
        EXPECT_EQ(*back, data) << c.size;
    }
}

TEST(MediaEncrypt, TwoEncryptionsShareNothing) {
    const Bytes data = patterned(1000);
    const auto p1 = media_encrypt(data, "image/png", kExpires);
    const auto p2 = media_encrypt(data, "image/png", kExpires);
    ASSERT_TRUE(p1 && p2);
    // Each call draws a fresh key and media id, so identical inputs share no key, id, chunk or
    // digest.
    EXPECT_NE(p1->descriptor.key, p2->descriptor.key);
    EXPECT_NE(p1->descriptor.media_id, p2->descriptor.media_id);
    EXPECT_NE(p1->chunks[0], p2->chunks[0]);
    EXPECT_NE(p1->descriptor.digest, p2->descriptor.digest);
}

TEST(MediaEncrypt, NamesLongerThan64BytesOrNotUtf8AreRefused) {
    const Bytes data = patterned(10);
    // 64 bytes is the longest name accepted, and the empty name is accepted too.
    EXPECT_TRUE(media_encrypt(data, std::string(64, 'a'), kExpires));
    EXPECT_FALSE(media_encrypt(data, std::string(65, 'a'), kExpires));
    // 0xff never appears in UTF-8.
    EXPECT_FALSE(media_encrypt(data, "image/\xff", kExpires));
    EXPECT_TRUE(media_encrypt(data, "", kExpires));
}

// The largest data is 1365 full chunks, the most a receiver opens: every set
// the sender makes can be opened. One buffer serves both sizes.
TEST(MediaEncrypt, TheLargestDataRoundTripsOneByteMoreIsRefused) {
    ASSERT_EQ(kMaxMediaSize, uint64_t{kMaxMediaChunks} * kMediaChunkSize);
    // A single buffer, one byte over the limit, which must be refused.
    Bytes data(kMaxMediaSize + 1, 0x5c);
    EXPECT_FALSE(media_encrypt(data, "video/mp4", kExpires));

    auto plan = media_encrypt(ByteView(data).first(kMaxMediaSize), "video/mp4", kExpires);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->descriptor.chunk_count, kMaxMediaChunks);
    // Dropping the extra byte makes data equal to the encrypted prefix, so no second buffer of
    // this size is needed.
    data.pop_back();
    const auto back = media_decrypt(plan->descriptor, plan->chunks);
    ASSERT_TRUE(back);
    // EXPECT_TRUE on == keeps a failure from printing both huge buffers, which EXPECT_EQ would do.
    EXPECT_TRUE(*back == data);
}

TEST(MediaDecrypt, TamperedSetsAndDescriptorsAreRefused) {
    // Three chunks, the last one only partly filled with data.
    const Bytes data = patterned(3 * kMediaChunkSize - 100);
    const auto plan = media_encrypt(data, "image/jpeg", kExpires);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->chunks.size(), 3u);

    struct Case {
        std::string name;
        std::function<void(MediaDescriptor&, std::vector<Bytes>&)> change;
    };
    const std::vector<Case> cases = {
        {"two chunks swapped", [](MediaDescriptor&, std::vector<Bytes>& c) { std::swap(c[0], c[1]); }},
        {"last chunk dropped", [](MediaDescriptor&, std::vector<Bytes>& c) { c.pop_back(); }},
        {"chunk added", [](MediaDescriptor&, std::vector<Bytes>& c) { c.push_back(c.back()); }},
        {"bit flipped in the first chunk", [](MediaDescriptor&, std::vector<Bytes>& c) { c[0][5] ^= 0x01; }},
        {"bit flipped in a tag", [](MediaDescriptor&, std::vector<Bytes>& c) { c[2].back() ^= 0x80; }},
        {"chunk truncated", [](MediaDescriptor&, std::vector<Bytes>& c) { c[1].pop_back(); }},
        {"digest changed", [](MediaDescriptor& d, std::vector<Bytes>&) { d.digest[0] ^= 0x01; }},
        {"key changed", [](MediaDescriptor& d, std::vector<Bytes>&) { d.key[31] ^= 0x01; }},
        {"media id changed", [](MediaDescriptor& d, std::vector<Bytes>&) { d.media_id[0] ^= 0x01; }},
        {"count below the chunks given", [](MediaDescriptor& d, std::vector<Bytes>&) { d.chunk_count = 2; }},
        {"total beyond count * 49152", [](MediaDescriptor& d, std::vector<Bytes>&) { d.total_length = 3 * 49152 + 1; }},
    };
    // The untampered set must open, so each refusal below comes from its change alone.
    ASSERT_TRUE(media_decrypt(plan->descriptor, plan->chunks));
    for (const Case& c : cases) {
        // Each case works on fresh copies, so changes do not build up across cases.
        MediaDescriptor d = plan->descriptor;
        std::vector<Bytes> chunks = plan->chunks;
        c.change(d, chunks);
        EXPECT_FALSE(media_decrypt(d, chunks)) << c.name;
    }
}

// A forged set whose digest matches but whose chunks do not all open (here a
// count in the associated data that the sender did not use) gives nothing.
TEST(MediaDecrypt, ADigestThatMatchesDoesNotStandInForTheChunks) {
    // Two full chunks, each sealed with a count of 2 in its AD.
    const auto plan = media_encrypt(patterned(2 * kMediaChunkSize), "image/png", kExpires);
    ASSERT_TRUE(plan);
    std::vector<Bytes> first_only = {plan->chunks[0]};
    MediaDescriptor d = plan->descriptor;
    d.chunk_count = 1;
    d.total_length = kMediaChunkSize;
    // The descriptor is made consistent for one chunk: count 1, a length of one chunk, and the
    // digest of that chunk alone. Only the count sealed into the AD disagrees.
    d.digest = sha256(first_only[0]);
    EXPECT_FALSE(media_decrypt(d, first_only));
}

TEST(MediaDecrypt, CountLimitsAndTheEmptySet) {
    MediaDescriptor d;
    // Only the digest is set, to the hash of no bytes, which matches an empty chunk list.
    d.digest = sha256(ByteView{});
    EXPECT_TRUE(media_decrypt(d, {}));
    EXPECT_TRUE(media_decrypt(d, {})->empty());

    // Counted before anything is hashed or opened, so empty chunks will do.
    d.chunk_count = kMaxMediaChunks + 1;
    // These chunks are empty and could never open, so the refusal must come from the count check.
    const std::vector<Bytes> too_many(kMaxMediaChunks + 1);
    EXPECT_FALSE(media_decrypt(d, too_many));
    d.chunk_count = 1;
    // A count of 1 with no chunks given is refused.
    EXPECT_FALSE(media_decrypt(d, {}));
}

TEST(MediaDescriptorFormat, LayoutAndRoundTrip) {
    MediaDescriptor d;
    d.media_id = id_of(0x01);
    // 64 '2' digits decode to 32 bytes of 0x22.
    d.key = Secret<32>(test::hex_array<32>(std::string(64, '2')));
    d.total_length = 0x0102030405060708;
    d.chunk_count = 0x0a0b0c0d;
    d.digest.fill(0x33);
    d.expires = 0x1112131415161718;
    d.name = "image/png";
    const SecretBytes bytes = media_descriptor_to_bytes(d);
    // Layout: 16-byte id, 32-byte key, 8-byte big-endian total, 4-byte count, 32-byte digest,
    // 8-byte expiry, a 1-byte name length (9 here), then the name bytes.
    const std::string expected = to_hex(Bytes(16, 0x01)) + std::string(64, '2') + "0102030405060708" + "0a0b0c0d" +
                                 to_hex(Bytes(32, 0x33)) + "1112131415161718" + "09" + to_hex(as_bytes("image/png"));
    EXPECT_EQ(to_hex(bytes.get()), expected);
    const auto back = media_descriptor_from_bytes(bytes.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
}

TEST(MediaDescriptorFormat, MalformedFormsAreRefused) {
    MediaDescriptor d;
    d.name = "image/png";
    // With a 9-byte name the form is 110 bytes: 101 fixed bytes, the last of which (offset 100)
    // holds the name length.
    const Bytes good = media_descriptor_to_bytes(d).get();
    ASSERT_TRUE(media_descriptor_from_bytes(good));

    Bytes name65 = good;
    // The length byte says 65 and 65 'a' bytes follow, so only the length limit can refuse it.
    // name64 is built the same way at the limit.
    name65[100] = 65;
    name65.resize(101 + 65, 'a');
    Bytes name64 = good;
    name64[100] = 64;
    name64.resize(101 + 64, 'a');
    Bytes bad_utf8 = good;
    // 0xc0 is a lead byte with no continuation byte after it.
    bad_utf8.back() = 0xc0;
    Bytes longer = good;
    longer.push_back('x');
    struct Case {
        std::string name;
        Bytes bytes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"100 bytes", B(ByteView(good).first(100)), false},
        {"name length 64", name64, true},
        {"name length 65", name65, false},
        {"one byte short", B(ByteView(good).first(good.size() - 1)), false},
        {"one byte long", longer, false},
        {"name not UTF-8", bad_utf8, false},
    };
    // The first 101 bytes with a length of 0 form the shortest accepted descriptor.
    Bytes empty_name = B(ByteView(good).first(101));
    empty_name[100] = 0;
    EXPECT_TRUE(media_descriptor_from_bytes(empty_name));
    for (const Case& c : cases) EXPECT_EQ(media_descriptor_from_bytes(c.bytes).has_value(), c.accepted) << c.name;
}

}  // namespace
}  // namespace velmora
