// Media encryption: a photo or video travels through the relay as equal-sized
// encrypted chunks, each at a location of its own, plus a short descriptor
// delivered inside an ordinary offline message. The descriptor carries where
// the chunks lie, the key that opens them, their number, the plaintext length
// and a digest that binds the whole set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "crypto.hpp"
#include "relay_store.hpp"

namespace velmora {

// Every chunk is encrypted at exactly this size, the last one padded with zeros.
inline constexpr size_t kMediaChunkSize = 49152;
inline constexpr size_t kMediaChunkCiphertextSize = kMediaChunkSize + kAeadTagSize;  // 49168
// Chunks a receiver opens. The sender keeps within the same bound, so that
// every set it makes can be opened: that caps data at 1365 full chunks.
inline constexpr uint32_t kMaxMediaChunks = 1365;
inline constexpr uint64_t kMaxMediaSize = uint64_t{kMaxMediaChunks} * kMediaChunkSize;  // 67,092,480
inline constexpr size_t kMaxMediaNameSize = 64;
inline constexpr size_t kMediaIdSize = 16;
// media id, key, total length, chunk count, digest, expires, name length.
inline constexpr size_t kMediaDescriptorFixedSize = kMediaIdSize + 32 + 8 + 4 + 32 + 8 + 1;  // 101

inline constexpr std::string_view kMediaChunkNonceLabel = "velmora/v1/media/chunk-nonce";
inline constexpr std::string_view kMediaChunkLocatorLabel = "velmora/v1/media-chunk";

static_assert(kMediaDescriptorFixedSize == 101);
static_assert(kMaxMediaSize == 67092480);

using MediaId = std::array<uint8_t, kMediaIdSize>;

struct MediaDescriptor {
    MediaId media_id{};        // names the set and locates its chunks
    Secret<32> key;            // ChaCha20-Poly1305 key of every chunk
    uint64_t total_length = 0;  // plaintext length before padding
    uint32_t chunk_count = 0;
    Hash32 digest{};           // SHA-256 over all chunk ciphertexts in index order
    uint64_t expires = 0;      // Unix seconds, chosen by the sender
    std::string name;          // UTF-8, at most 64 bytes: the MIME type here

    bool operator==(const MediaDescriptor&) const = default;
};

struct MediaPlan {
    MediaDescriptor descriptor;
    std::vector<Bytes> chunks;  // chunk_count ciphertexts of 49168 bytes, index order
};

// Draws the key (32 bytes), then the media id (16), and encrypts the data in
// chunks. Absent when the data is longer than kMaxMediaSize or the name is
// longer than 64 bytes or not UTF-8 (the receiver could not parse its
// descriptor).
[[nodiscard]] std::optional<MediaPlan> media_encrypt(ByteView data, std::string_view name, uint64_t expires);

// Checks, in this order: the chunk count equals the number of chunks given
// and is at most kMaxMediaChunks; count * 49152 covers the total length; the
// digest over all given chunks matches (before any chunk is opened); each
// chunk opens under its nonce and associated data (media id, index, count).
// Absent on any failure, with nothing of a partial plaintext left behind.
[[nodiscard]] std::optional<Bytes> media_decrypt(const MediaDescriptor& descriptor, std::span<const Bytes> chunks);

// First 12 bytes of HMAC(key, "velmora/v1/media/chunk-nonce" || media id || u32 index).
std::array<uint8_t, kAeadNonceSize> media_chunk_nonce(Key32 key, const MediaId& media_id, uint32_t index);
// HMAC(media id, "velmora/v1/media-chunk" || u32 index): the relay location of
// a chunk, which depends on the media id only.
QueueId media_chunk_locator(const MediaId& media_id, uint32_t index);

// 101 + name length bytes; holds the key, hence SecretBytes. The name must be
// at most 64 bytes (media_encrypt never makes a longer one).
SecretBytes media_descriptor_to_bytes(const MediaDescriptor& descriptor);
// Absent unless at least 101 bytes, a name length of at most 64, exactly
// 101 + that length bytes, and a UTF-8 name. No other field is checked.
[[nodiscard]] std::optional<MediaDescriptor> media_descriptor_from_bytes(ByteView bytes);

}  // namespace velmora
