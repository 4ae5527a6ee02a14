/*
 * Seals a plaintext as a fresh random nonce followed by its AEAD output under the given key and
 * associated data, and opens such a blob by splitting that nonce off the front.
 */
#include "relay_blob.hpp"

#include <array>

namespace velmora {

Bytes seal_relay_blob(Key32 key, ByteView ad, ByteView plaintext) {
    std::array<uint8_t, kRelayBlobNonceSize> nonce;
    random_bytes(nonce);
    const Bytes sealed = aead_encrypt(key, nonce, ad, plaintext);
    ByteWriter blob(nonce.size() + sealed.size());
    blob.bytes(nonce).bytes(sealed);
    return blob.take();
}

std::optional<Bytes> open_relay_blob(Key32 key, ByteView ad, ByteView blob) {
    ByteReader r(blob);
    const auto nonce = r.array<kRelayBlobNonceSize>();
    if (!nonce || r.remaining() < kAeadTagSize) return std::nullopt;
    return aead_decrypt(key, *nonce, ad, r.rest());
}

}  // namespace velmora
