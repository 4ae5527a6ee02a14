/*
 * Builds and opens one publisher's directory copy for one contact. seal_dir_record serializes the
 * version, publisher key, seq, expires and addresses, signs the label followed by that body,
 * appends the signature and encrypts the result under a record key derived from the pairwise root
 * and the publisher key. open_dir_record derives the same key, decrypts, checks the signature
 * against the pinned key and then parses strictly. Both sides compute the relay location through
 * dir_locator, so they must agree on root, publisher key and epoch.
 */
#include "directory.hpp"

#include <algorithm>

#include "utf8.hpp"
#include "derive.hpp"

namespace velmora {

namespace {

Secret<32> record_key(Key32 pairwise_root, const PublicKey& publisher) {
    return hmac_multi(pairwise_root, {as_bytes(kDirKeyLabel), publisher});
}

std::array<uint8_t, kAeadNonceSize> record_nonce(Key32 key, uint64_t epoch, uint64_t seq) {
    std::array<uint8_t, 16> data;
    store_be64(data.data(), epoch);
    store_be64(data.data() + 8, seq);
    return derive_nonce(key, as_bytes(kDirNonceLabel), data);
}

// Seal and open both build the signed bytes here, as the dir-record label followed by the body, so
// they sign and check identical input.
Bytes signed_message(ByteView body) {
    ByteWriter w(kDirRecordLabel.size() + body.size());
    w.bytes(kDirRecordLabel).bytes(body);
    return w.take();
}

bool known_kind(uint8_t kind) {
    return kind == static_cast<uint8_t>(DirAddressKind::Onion) || kind == static_cast<uint8_t>(DirAddressKind::Direct);
}

}  // namespace

std::array<uint8_t, kDirLocatorSize> dir_locator(Key32 pairwise_root, const PublicKey& publisher, uint64_t epoch) {
    return hmac_label_id(pairwise_root, as_bytes(kDirLocLabel), publisher, hour_epoch_bytes(epoch));
}

std::optional<SealedDirectoryRecord> seal_dir_record(Key32 pairwise_root, const Identity& publisher, uint64_t seq,
                                                     uint64_t expires, std::span<const DirAddress> addresses,
                                                     uint64_t epoch) {
    if (addresses.size() > kDirMaxAddresses) return std::nullopt;

    const PublicKey& key = publisher.public_key();
    ByteWriter body(kDirMaxBodySize);
    body.u8(kDirRecordVersion).bytes(key).u64(seq).u64(expires).u8(static_cast<uint8_t>(addresses.size()));
    for (const DirAddress& a : addresses) {
        // Whatever the reader would refuse is refused here, so a record that
        // is published can always be opened.
        if (a.text.size() > kDirMaxAddressSize || !is_valid_utf8(a.text) || !known_kind(static_cast<uint8_t>(a.kind)))
            return std::nullopt;
        body.u8(static_cast<uint8_t>(a.kind)).u16_prefixed(as_bytes(a.text));
    }

    // The signature covers the body as written so far and is then appended to it, so the encrypted
    // plaintext is the body followed by the 64-byte signature.
    const Signature sig = publisher.sign(signed_message(body.buffer()));
    body.bytes(sig);

    const Secret<32> rkey = record_key(pairwise_root, key);
    const auto nonce = record_nonce(rkey, epoch, seq);
    const Bytes sealed = aead_encrypt(rkey, nonce, as_bytes(kDirRecordAd), body.buffer());

    SealedDirectoryRecord out;
    out.locator = dir_locator(pairwise_root, key, epoch);
    // The nonce travels in the clear in front of the ciphertext; open_dir_record reads it back
    // from the first kAeadNonceSize bytes.
    out.blob.reserve(nonce.size() + sealed.size());
    out.blob.insert(out.blob.end(), nonce.begin(), nonce.end());
    out.blob.insert(out.blob.end(), sealed.begin(), sealed.end());
    return out;
}

std::optional<DirectoryRecord> open_dir_record(Key32 pairwise_root, const PublicKey& expected, ByteView blob) {
    if (blob.size() < kDirMinBlobSize) return std::nullopt;

    const Secret<32> rkey = record_key(pairwise_root, expected);
    const std::span<const uint8_t, kAeadNonceSize> nonce(blob.data(), kAeadNonceSize);
    const auto plain = aead_decrypt(rkey, nonce, as_bytes(kDirRecordAd), blob.subspan(kAeadNonceSize));
    if (!plain || plain->size() < kSignatureSize) return std::nullopt;

    // The signature is taken from the last kSignatureSize bytes of the plaintext, and everything
    // before it is the body.
    const ByteView body(plain->data(), plain->size() - kSignatureSize);
    const ByteView sig(plain->data() + body.size(), kSignatureSize);
    // The signature is checked before any field is parsed, so only bytes signed by the expected
    // key reach the parser.
    if (!verify_identity_signature(expected, signed_message(body), sig)) return std::nullopt;

    ByteReader r(body);
    if (body.size() < kDirBodyHeaderSize || r.u8() != kDirRecordVersion) return std::nullopt;
    DirectoryRecord record;
    auto identity = r.array<kPublicKeySize>();
    auto seq = r.u64();
    auto expires = r.u64();
    auto count = r.u8();
    // A count over 8 is refused before the reserve, which bounds the allocation to what a sealer
    // could produce.
    if (!identity || !seq || !expires || !count || *count > kDirMaxAddresses) return std::nullopt;
    record.identity = *identity;
    record.seq = *seq;
    record.expires = *expires;
    record.addresses.reserve(*count);
    for (uint8_t i = 0; i < *count; ++i) {
        auto kind = r.u8();
        auto text = r.u16_prefixed();
        if (!kind || !text || text->size() > kDirMaxAddressSize || !is_valid_utf8(*text) || !known_kind(*kind))
            return std::nullopt;
        record.addresses.push_back(
            DirAddress{static_cast<DirAddressKind>(*kind), std::string(text->begin(), text->end())});
    }
    // Trailing bytes after the last address, or a body that names a key other than the pinned one,
    // reject the whole record.
    if (!r.expect_end() || record.identity != expected) return std::nullopt;
    return record;
}

}  // namespace velmora
