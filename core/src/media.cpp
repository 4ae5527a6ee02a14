/*
 * Splits media into 49152-byte chunks sealed with ChaCha20-Poly1305 under a fresh random key per
 * set. Each chunk's nonce is derived from the key, media id and index, and its associated data
 * binds id, index and count. media_encrypt builds the descriptor and the ciphertexts together,
 * hashing the ciphertexts in order into the descriptor's digest. media_decrypt checks the counts
 * and that digest before opening anything, then trims the zero padding to the total length. The
 * descriptor is serialised as a fixed 101-byte layout followed by the name bytes.
 */
#include "media.hpp"

#include <algorithm>
#include <cstring>

#include "utf8.hpp"
#include "derive.hpp"

namespace velmora {

namespace {

// media id || u32 index || u32 count: binds each chunk to its place in its set.
std::array<uint8_t, kMediaIdSize + 8> chunk_associated_data(const MediaId& media_id, uint32_t index,
                                                             uint32_t count) {
    // 16 + 4 + 4 = 24 bytes, with index and count written as u32.
    std::array<uint8_t, kMediaIdSize + 8> ad{};
    FixedWriter w(ad);
    w.bytes(media_id).u32(index).u32(count);
    (void)w.full();  // the array is sized to these fields
    return ad;
}

}  // namespace

// Derived rather than drawn. Since the key is fresh for each set, the pair of media id and index
// gives each chunk its own nonce.
std::array<uint8_t, kAeadNonceSize> media_chunk_nonce(Key32 key, const MediaId& media_id, uint32_t index) {
    std::array<uint8_t, kMediaIdSize + 4> data{};
    FixedWriter w(data);
    w.bytes(media_id).u32(index);
    (void)w.full();  // the array is sized to these fields
    return derive_nonce(key, as_bytes(kMediaChunkNonceLabel), data);
}

// Keyed by the media id alone, so any holder of the descriptor's id can locate the chunks without
// the key.
QueueId media_chunk_locator(const MediaId& media_id, uint32_t index) {
    std::array<uint8_t, 4> i{};
    store_be32(i.data(), index);
    return hmac_sha256(media_id, {as_bytes(kMediaChunkLocatorLabel), i});
}

std::optional<MediaPlan> media_encrypt(ByteView data, std::string_view name, uint64_t expires) {
    // Both limits are checked before any random bytes are drawn.
    if (static_cast<uint64_t>(data.size()) > kMaxMediaSize || name.size() > kMaxMediaNameSize) return std::nullopt;
    if (!is_valid_utf8(name)) return std::nullopt;

    MediaPlan plan;
    MediaDescriptor& d = plan.descriptor;
    random_bytes(d.key.span());
    random_bytes(d.media_id);
    // Empty data still yields one chunk, all padding. For 100000 bytes, (100000 + 49151) / 49152 =
    // 3 chunks.
    const uint32_t count =
        data.empty() ? 1 : static_cast<uint32_t>((data.size() + kMediaChunkSize - 1) / kMediaChunkSize);

    Sha256Stream digest;
    plan.chunks.reserve(count);
    // Only a short last chunk needs a padded copy; full chunks are encrypted
    // straight from the data.
    SecretBytes padded;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t offset = size_t{i} * kMediaChunkSize;
        // Clamping offset to data.size() keeps the subtraction from underflowing; for empty data
        // this gives subspan(0, 0).
        const size_t n = std::min(kMediaChunkSize, data.size() - std::min(offset, data.size()));
        ByteView plaintext = data.subspan(std::min(offset, data.size()), n);
        // The short last chunk is zero-filled to full size so every ciphertext is 49168 bytes. For
        // example, a 100000-byte input leaves 1696 data bytes and 47456 zeros in its last chunk.
        if (n < kMediaChunkSize) {
            padded.get().assign(kMediaChunkSize, 0);
            std::copy(plaintext.begin(), plaintext.end(), padded.get().begin());
            plaintext = padded.get();
        }
        const auto nonce = media_chunk_nonce(d.key, d.media_id, i);
        const auto ad = chunk_associated_data(d.media_id, i, count);
        // The ciphertext buffer is allocated at its final size and filled in place.
        Bytes& chunk = plan.chunks.emplace_back(kMediaChunkCiphertextSize);
        aead_encrypt_into(d.key, nonce, ad, plaintext, chunk);
        // Hashing the ciphertexts in index order matches what media_decrypt recomputes.
        digest.update(chunk);
    }

    // The unpadded length lets the receiver cut off the padding.
    d.total_length = data.size();
    d.chunk_count = count;
    d.digest = digest.finish();
    d.expires = expires;
    d.name = std::string(name);
    return plan;
}

std::optional<Bytes> media_decrypt(const MediaDescriptor& d, std::span<const Bytes> chunks) {
    // The count cap bounds how much a receiver ever opens.
    if (d.chunk_count != chunks.size() || d.chunk_count > kMaxMediaChunks) return std::nullopt;
    // Widened to 64 bits before multiplying. For example, a count of 2 can cover at most 98304
    // bytes.
    if (uint64_t{d.chunk_count} * kMediaChunkSize < d.total_length) return std::nullopt;

    // The whole set is checked before any chunk is opened.
    Sha256Stream digest;
    for (const Bytes& chunk : chunks) digest.update(chunk);
    const Hash32 got = digest.finish();
    if (!ct_equal(got, d.digest)) return std::nullopt;

    // One output buffer sized once for everything the chunks can hold, so it
    // never moves and leaves no unwiped copy of a plaintext behind.
    uint64_t opened = 0;
    // A chunk shorter than the tag is refused before the subtraction could underflow. Chunk sizes
    // are otherwise not fixed to 49168 here.
    for (const Bytes& chunk : chunks) {
        if (chunk.size() < kAeadTagSize) return std::nullopt;  // cannot open
        opened += chunk.size() - kAeadTagSize;
    }
    SecretBytes out{Bytes(static_cast<size_t>(opened))};
    std::span<uint8_t> plain(out.get());
    size_t at = 0;
    for (uint32_t i = 0; i < d.chunk_count; ++i) {
        const Bytes& chunk = chunks[i];
        const size_t n = chunk.size() - kAeadTagSize;
        const auto nonce = media_chunk_nonce(d.key, d.media_id, i);
        const auto ad = chunk_associated_data(d.media_id, i, d.chunk_count);
        if (!aead_decrypt_into(d.key, nonce, ad, chunk, plain.subspan(at, n)))
            return std::nullopt;  // out wipes what was opened so far
        at += n;
    }
    // The padding of the last chunk is not part of the media.
    if (opened > d.total_length) {
        // The padding tail is wiped before the resize shrinks it away.
        wipe(plain.subspan(static_cast<size_t>(d.total_length)));
        out.get().resize(static_cast<size_t>(d.total_length));
    }
    // Hands the plaintext out as plain Bytes.
    return out.release();
}

SecretBytes media_descriptor_to_bytes(const MediaDescriptor& d) {
    // The name length is written as a single byte, and the reader refuses anything above 64.
    if (d.name.size() > kMaxMediaNameSize) fatal("media descriptor name longer than 64 bytes");
    ByteWriter w(kMediaDescriptorFixedSize + d.name.size());
    w.bytes(d.media_id).bytes(d.key.span()).u64(d.total_length).u32(d.chunk_count).bytes(d.digest).u64(d.expires);
    w.u8(static_cast<uint8_t>(d.name.size())).bytes(d.name);
    return SecretBytes(w.take());
}

std::optional<MediaDescriptor> media_descriptor_from_bytes(ByteView bytes) {
    // Every read yields an absent value once the input runs short, so all reads are checked
    // together afterwards.
    ByteReader r(bytes);
    MediaDescriptor d;
    const auto id = r.array<kMediaIdSize>();
    const auto key = r.take(32);
    const auto total = r.u64();
    const auto count = r.u32();
    const auto digest = r.array<32>();
    const auto expires = r.u64();
    const auto name_length = r.u8();
    if (!id || !key || !total || !count || !digest || !expires || !name_length) return std::nullopt;
    // An overlong name length is refused before its bytes are taken.
    if (*name_length > kMaxMediaNameSize) return std::nullopt;
    const auto name = r.take(*name_length);
    // expect_end refuses trailing bytes, so the input must be exactly 101 plus the name length.
    if (!name || !r.expect_end() || !is_valid_utf8(*name)) return std::nullopt;

    d.media_id = *id;
    d.key = Secret<32>(std::span<const uint8_t, 32>(key->data(), 32));
    d.total_length = *total;
    d.chunk_count = *count;
    d.digest = *digest;
    d.expires = *expires;
    d.name.assign(name->begin(), name->end());
    return d;
}

}  // namespace velmora
