#include "pqkem.hpp"

#include <algorithm>

namespace velmora {

Bytes hybrid_public_key_to_bytes(const HybridPublicKey& key) {
    ByteWriter w(kHybridPublicKeySize);
    w.bytes(key.x25519_public).bytes(key.mlkem_public);
    return w.take();
}

std::optional<HybridPublicKey> hybrid_public_key_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    HybridPublicKey key;
    auto x = r.array<kX25519Size>();
    auto ek = r.array<mlkem768::kEncapsKeySize>();
    if (!x || !ek || !r.expect_end()) return std::nullopt;
    key.x25519_public = *x;
    key.mlkem_public = *ek;
    return key;
}

HybridKeyPair::HybridKeyPair(HybridKeyPair&& other) noexcept
    : x25519_public(other.x25519_public),
      mlkem_public(other.mlkem_public),
      x25519_secret(other.x25519_secret),
      mlkem_secret(other.mlkem_secret) {
    other.wipe();
}

HybridKeyPair& HybridKeyPair::operator=(HybridKeyPair&& other) noexcept {
    if (this != &other) {
        x25519_public = other.x25519_public;
        mlkem_public = other.mlkem_public;
        x25519_secret = other.x25519_secret;
        mlkem_secret = other.mlkem_secret;
        other.wipe();
    }
    return *this;
}

void HybridKeyPair::wipe() noexcept {
    velmora::wipe(x25519_secret.span());
    velmora::wipe(mlkem_secret.span());
}

std::pair<HybridKeyPair, HybridPublicKey> hybrid_keypair() {
    HybridKeyPair pair;
    HybridPublicKey pub;
    random_bytes(pair.x25519_secret.span());
    pub.x25519_public = x25519_public(pair.x25519_secret);
    pair.x25519_public = pub.x25519_public;

    Secret<mlkem768::kKeygenSeedSize> seed;
    random_bytes(seed.span());
    mlkem768::keygen(seed, pub.mlkem_public, pair.mlkem_secret.array());
    pair.mlkem_public = pub.mlkem_public;
    return {std::move(pair), pub};
}

Bytes transcript_concat(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b, ByteView c, ByteView d) {
    ByteWriter w(64 + c.size() + d.size());
    w.bytes(a).bytes(b).bytes(c).bytes(d);
    return w.take();
}

Secret<kHybridSharedSecretSize> hybrid_combine(std::span<const uint8_t, 32> x25519_shared,
                                               std::span<const uint8_t, 32> mlkem_shared, ByteView transcript) {
    Secret<64> ikm;
    std::copy(x25519_shared.begin(), x25519_shared.end(), ikm.data());
    std::copy(mlkem_shared.begin(), mlkem_shared.end(), ikm.data() + 32);

    ByteWriter info(kHybridKemLabel.size() + transcript.size());
    info.bytes(kHybridKemLabel).bytes(transcript);

    return hkdf_sha256_key<kHybridSharedSecretSize>({}, ikm, info.buffer());
}

std::pair<HybridCiphertext, Secret<kHybridSharedSecretSize>> hybrid_encapsulate(const HybridPublicKey& peer) {
    HybridCiphertext ct;
    Secret<kX25519Size> ephemeral;
    random_bytes(ephemeral.span());
    X25519KeyPair ephemeral_pair(ephemeral);
    ct.ephemeral_public = ephemeral_pair.public_key();
    Secret<32> x_shared = ephemeral_pair.agree(peer.x25519_public);

    Secret<mlkem768::kEncapsSeedSize> m;
    random_bytes(m.span());
    Secret<mlkem768::kSharedSecretSize> k_shared;
    mlkem768::encaps(peer.mlkem_public, m, ct.ciphertext, k_shared.array());

    const Bytes transcript = transcript_concat(peer.x25519_public, ct.ephemeral_public, peer.mlkem_public, ct.ciphertext);
    return {ct, hybrid_combine(x_shared, k_shared, transcript)};
}

Secret<kHybridSharedSecretSize> hybrid_decapsulate(HybridKeyPair pair, const HybridCiphertext& ciphertext) {
    Secret<32> x_shared = x25519(pair.x25519_secret, ciphertext.ephemeral_public);
    Secret<mlkem768::kSharedSecretSize> k_shared;
    mlkem768::decaps(pair.mlkem_secret.array(), ciphertext.ciphertext, k_shared.array());
    pair.wipe();

    const Bytes transcript =
        transcript_concat(pair.x25519_public, ciphertext.ephemeral_public, pair.mlkem_public, ciphertext.ciphertext);
    return hybrid_combine(x_shared, k_shared, transcript);
}

std::optional<PrekeyEncapsulation> encapsulate_to_prekey(const PrekeyBundle& bundle) {
    if (bundle.mlkem_public.size() != mlkem768::kEncapsKeySize) return std::nullopt;
    mlkem768::EncapsKey ek;
    std::copy(bundle.mlkem_public.begin(), bundle.mlkem_public.end(), ek.begin());

    PrekeyEncapsulation out;
    out.id = bundle.id;
    {
        Secret<kX25519Size> ephemeral;
        random_bytes(ephemeral.span());
        X25519KeyPair ephemeral_pair(ephemeral);
        out.ephemeral_public = ephemeral_pair.public_key();
        out.x25519_shared = ephemeral_pair.agree(bundle.x25519_public);
    }
    Secret<mlkem768::kEncapsSeedSize> m;
    random_bytes(m.span());
    mlkem768::encaps(ek, m, out.ciphertext, out.mlkem_shared.array());
    return out;
}

std::optional<std::pair<Secret<32>, Secret<mlkem768::kSharedSecretSize>>> decapsulate_with_prekey(
    const PrekeySecret& secret, const PrekeyHeader& header) {
    if (header.id != secret.id || header.ciphertext.size() != mlkem768::kCiphertextSize) return std::nullopt;
    mlkem768::Ciphertext ct;
    std::copy(header.ciphertext.begin(), header.ciphertext.end(), ct.begin());

    std::pair<Secret<32>, Secret<mlkem768::kSharedSecretSize>> out;
    out.first = x25519(secret.x25519_secret, header.ephemeral_public);
    mlkem768::decaps(secret.mlkem_secret.array(), ct, out.second.array());
    return out;
}

}  // namespace velmora
