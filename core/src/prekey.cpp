#include "prekey.hpp"

#include <algorithm>
#include <cstring>

#include "derive.hpp"

namespace velmora {

namespace {

std::array<uint8_t, kAeadNonceSize> bundle_nonce(Key32 seal_key, const PrekeyId& id) {
    return derive_nonce(seal_key, as_bytes(kPrekeyNonceLabel), id);
}

}  // namespace

std::optional<Bytes> prekey_bundle_message(const PrekeyBundle& bundle) {
    if (bundle.mlkem_public.size() != mlkem768::kEncapsKeySize) return std::nullopt;
    ByteWriter w(kPrekeyBundleMessageSize);
    w.bytes(kPrekeyBundleLabel).bytes(bundle.id).bytes(bundle.x25519_public).bytes(bundle.mlkem_public).u64(
        bundle.expires);
    return w.take();
}

bool prekey_bundle_usable(const PrekeyBundle& bundle, Key32 owner_identity_key, uint64_t now) {
    if (now >= bundle.expires) return false;
    const auto message = prekey_bundle_message(bundle);
    return message && verify_signature(owner_identity_key, *message, bundle.signature);
}

std::pair<PrekeySecret, PrekeyBundle> prekey_generate(const Identity& identity, uint64_t expires) {
    PrekeySecret secret;
    PrekeyBundle bundle;
    random_bytes(secret.id);
    random_bytes(secret.x25519_secret.span());

    Secret<mlkem768::kKeygenSeedSize> seed;
    random_bytes(seed.span());
    mlkem768::EncapsKey ek;
    mlkem768::keygen(seed, ek, secret.mlkem_secret.array());

    secret.expires = expires;
    bundle.id = secret.id;
    bundle.x25519_public = x25519_public(secret.x25519_secret);
    bundle.mlkem_public.assign(ek.begin(), ek.end());
    bundle.expires = expires;
    bundle.signature = identity.sign(*prekey_bundle_message(bundle));
    return {std::move(secret), std::move(bundle)};
}

std::vector<PrekeyBundle> prekeys_replenish(PrekeyStore& store, const Identity& identity, size_t count,
                                            uint64_t expires) {
    std::vector<PrekeyBundle> bundles;
    bundles.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto [secret, bundle] = prekey_generate(identity, expires);
        // Assignment overwrites, and so wipes, a secret stored under the same id.
        store[secret.id] = secret;
        bundles.push_back(std::move(bundle));
    }
    return bundles;
}

Bytes seal_prekey_bundle(Key32 seal_key, const PrekeyBundle& bundle) {
    if (bundle.mlkem_public.size() != mlkem768::kEncapsKeySize) fatal("prekey bundle without a 1184-byte ML-KEM key");
    ByteWriter plain(kPlainPrekeyBundleSize);
    plain.bytes(bundle.id).bytes(bundle.x25519_public).u64(bundle.expires).bytes(bundle.signature).bytes(
        bundle.mlkem_public);

    const auto nonce = bundle_nonce(seal_key, bundle.id);
    const Bytes ciphertext = aead_encrypt(seal_key, nonce, {}, plain.buffer());
    ByteWriter out(kSealedPrekeyBundleSize);
    out.bytes(nonce).bytes(ciphertext);
    return out.take();
}

std::optional<PrekeyBundle> open_prekey_bundle(Key32 seal_key, ByteView blob) {
    if (blob.size() <= kAeadNonceSize) return std::nullopt;
    const std::span<const uint8_t, kAeadNonceSize> nonce(blob.data(), kAeadNonceSize);
    const auto plain = aead_decrypt(seal_key, nonce, {}, blob.subspan(kAeadNonceSize));
    if (!plain) return std::nullopt;

    ByteReader r(*plain);
    PrekeyBundle bundle;
    auto id = r.array<kPrekeyIdSize>();
    auto x = r.array<kPrekeyX25519Size>();
    auto expires = r.u64();
    auto signature = r.array<kSignatureSize>();
    auto mlkem = r.take(mlkem768::kEncapsKeySize);
    if (!id || !x || !expires || !signature || !mlkem || !r.expect_end()) return std::nullopt;

    // The nonce is bound to the id inside, so a bundle cannot be replayed
    // under a nonce chosen by whoever deposited it.
    const auto expected = bundle_nonce(seal_key, *id);
    if (!std::equal(expected.begin(), expected.end(), nonce.begin())) return std::nullopt;
    bundle.id = *id;
    bundle.x25519_public = *x;
    bundle.expires = *expires;
    bundle.signature = *signature;
    bundle.mlkem_public.assign(mlkem->begin(), mlkem->end());
    return bundle;
}

std::optional<PrekeyHeader> prekey_header_from_bytes(ByteView bytes) {
    ByteReader r(bytes);
    auto id = r.array<kPrekeyIdSize>();
    auto ephemeral = r.array<kPrekeyX25519Size>();
    auto ciphertext = r.take(mlkem768::kCiphertextSize);
    if (!id || !ephemeral || !ciphertext || !r.expect_end()) return std::nullopt;
    return PrekeyHeader{*id, *ephemeral, Bytes(ciphertext->begin(), ciphertext->end())};
}

void prekeys_prune(PrekeyStore& store, uint64_t cutoff) {
    std::erase_if(store, [cutoff](const auto& entry) { return entry.second.expires <= cutoff; });
}

std::vector<PrekeyRecord> prekey_secrets_to_records(const PrekeyStore& store) {
    std::vector<PrekeyRecord> records(store.size());
    size_t i = 0;
    for (const auto& [id, secret] : store) {
        FixedWriter w(records[i++].span());
        w.bytes(id).u64(secret.expires).bytes(secret.x25519_secret.span()).bytes(secret.mlkem_secret.span());
        // The record's size is the sum of these fields (a static_assert in the header).
        (void)w.full();
    }
    return records;
}

void prekey_secrets_from_records(PrekeyStore& store, std::span<const ByteView> records) {
    for (ByteView record : records) {
        ByteReader r(record);
        auto id = r.array<kPrekeyIdSize>();
        auto expires = r.u64();
        auto x25519 = r.take(kPrekeyX25519Size);
        auto mlkem = r.take(mlkem768::kDecapsKeySize);
        if (!id || !expires || !x25519 || !mlkem || !r.expect_end()) continue;
        PrekeySecret secret;
        secret.id = *id;
        secret.expires = *expires;
        std::copy(x25519->begin(), x25519->end(), secret.x25519_secret.data());
        std::copy(mlkem->begin(), mlkem->end(), secret.mlkem_secret.data());
        store[secret.id] = secret;
    }
}

}  // namespace velmora
