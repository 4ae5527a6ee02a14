// Directory records: where a person can currently be reached, published so
// that contacts find them by identity alone. One copy per contact is signed by
// the publisher, sealed under a key derived from the pairwise root the two
// share, and placed at a relay location derived from that root, the
// publisher's key and the hour: the relay learns neither who publishes nor
// for whom nor what, and only that contact can find and open the copy.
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
#include "derive.hpp"
#include "identity.hpp"

namespace velmora {

inline constexpr uint8_t kDirRecordVersion = 1;
inline constexpr size_t kDirMaxAddresses = 8;
inline constexpr size_t kDirMaxAddressSize = 256;
// Version, identity, seq, expires, address count.
inline constexpr size_t kDirBodyHeaderSize = 1 + kPublicKeySize + 8 + 8 + 1;  // 50
// Kind byte and u16 text length in front of each address text.
inline constexpr size_t kDirAddressHeaderSize = 3;
inline constexpr size_t kDirMaxBodySize =
    kDirBodyHeaderSize + kDirMaxAddresses * (kDirAddressHeaderSize + kDirMaxAddressSize);  // 2122
// Nonce, then body, signature and tag.
inline constexpr size_t kDirBlobOverhead = kAeadNonceSize + kSignatureSize + kAeadTagSize;  // 92
inline constexpr size_t kDirMaxBlobSize = kDirMaxBodySize + kDirBlobOverhead;                // 2214
// Anything shorter is refused before any decryption.
inline constexpr size_t kDirMinBlobSize = 76;
inline constexpr size_t kDirLocatorSize = 32;  // a relay queue id

inline constexpr std::string_view kDirRecordLabel = "velmora/v1/dir-record";  // signature
inline constexpr std::string_view kDirKeyLabel = "velmora/v1/dir-key";        // record key
inline constexpr std::string_view kDirLocLabel = "velmora/v1/dir-loc";        // locator
inline constexpr std::string_view kDirNonceLabel = "velmora/v1/dir-nonce";    // nonce
inline constexpr std::string_view kDirRecordAd = "velmora/dir-record";        // associated data

enum class DirAddressKind : uint8_t {
    Onion = 1,   // an address of the anonymous transport
    Direct = 2,  // host:port of a direct TCP connection
};

// The text is not validated as an address; it must be UTF-8 of at most 256
// bytes (the empty text is allowed).
struct DirAddress {
    DirAddressKind kind = DirAddressKind::Direct;
    std::string text;

    bool operator==(const DirAddress&) const = default;
};

// seq and expires are carried, not interpreted: the caller uses the
// publication time and the time after which the record is no longer used.
struct DirectoryRecord {
    PublicKey identity{};
    uint64_t seq = 0;
    uint64_t expires = 0;
    std::vector<DirAddress> addresses;  // at most 8, in the publisher's order

    bool operator==(const DirectoryRecord&) const = default;
};

// What the publisher deposits for one contact: the blob at the locator.
struct SealedDirectoryRecord {
    std::array<uint8_t, kDirLocatorSize> locator{};
    Bytes blob;  // nonce || ChaCha20-Poly1305(body || signature) with tag
};

// HMAC-SHA256(key, label || identifier || data). With kDirKeyLabel and empty
// data it is the record key; with kDirLocLabel and the hour epoch as u64
// big-endian it is the locator, keyed by the pairwise root over the
// publisher's identity key either way.
// The name the directory's design gives hmac_label_id.
inline Hash32 dir_hmac(Key32 key, ByteView label, std::span<const uint8_t, 32> identifier, ByteView data) {
    return hmac_label_id(key, label, identifier, data);
}

// The relay location of a publisher's copy for one contact in one hour epoch
// (Unix seconds / 3600): dir_hmac(root, "velmora/v1/dir-loc", key, epoch).
std::array<uint8_t, kDirLocatorSize> dir_locator(Key32 pairwise_root, const PublicKey& publisher, uint64_t epoch);

// Signs and seals the record of `publisher` for the contact that shares
// `pairwise_root`, for the hour `epoch`. Deterministic: the same inputs give
// the same locator and blob (the nonce is derived from the record key, the
// epoch and seq), so two different records must never share (epoch, seq).
// Absent for more than 8 addresses, or an address whose text is over 256
// bytes or not valid UTF-8, or whose kind is neither Onion nor Direct: no
// contact could open such a record.
[[nodiscard]] std::optional<SealedDirectoryRecord> seal_dir_record(Key32 pairwise_root, const Identity& publisher,
                                                                   uint64_t seq, uint64_t expires,
                                                                   std::span<const DirAddress> addresses,
                                                                   uint64_t epoch);

// Opens a blob found at the publisher's locator. `expected` is the
// publisher's key as the caller has it pinned. Absent, without a reason, for
// a blob that is too short, does not decrypt under this root and
// key, is not signed by `expected` (or `expected` has small order), is
// malformed in any way, or names another identity in its body. Does not look
// at seq or expires: choosing among records and dropping expired ones is the
// caller's.
[[nodiscard]] std::optional<DirectoryRecord> open_dir_record(Key32 pairwise_root, const PublicKey& expected,
                                                             ByteView blob);

}  // namespace velmora
