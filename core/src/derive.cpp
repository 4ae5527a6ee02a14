/*
 * Keyed derivations built on HMAC-SHA256 and HKDF-SHA256, each separated by a fixed label, plus
 * the safety emoji string two people compare. hmac_multi is the path for secret outputs: it copies
 * the MAC into a Secret and wipes the temporary before returning.
 */
#include "derive.hpp"

#include <cstring>

namespace velmora {
namespace {
constexpr std::string_view kPairwiseRootLabel = "velmora/v1/pairwise-root";
constexpr std::string_view kSasInfo = "velmora/v1/hybrid-kemsas";

// FOX, TURTLE, WAVE, FIRE, TREE, ANCHOR, CLOVER, MOON, STAR, DIE, KEY,
// GUITAR, APPLE, COMPASS, OWL, WHALE; no variation selectors.
constexpr const char* kEmoji[16] = {
    "\U0001F98A", "\U0001F422", "\U0001F30A", "\U0001F525", "\U0001F332", "\u2693",
    "\U0001F340", "\U0001F319", "\u2B50",     "\U0001F3B2", "\U0001F511", "\U0001F3B8",
    "\U0001F34E", "\U0001F9ED", "\U0001F989", "\U0001F433",
};
}  // namespace

Secret<32> hmac_multi(Key32 key, std::initializer_list<ByteView> parts) {
    Hash32 mac = hmac_sha256(key, parts);
    Secret<32> out(mac);
    wipe(mac);
    return out;
}

Hash32 hmac_label_id(Key32 key, ByteView label, std::span<const uint8_t, 32> id, ByteView data) {
    return hmac_sha256(key, {label, id, data});
}

// Keeps only the first 12 bytes of the 32-byte MAC as the nonce; the whole MAC, including those
// bytes, is wiped afterwards.
std::array<uint8_t, 12> derive_nonce(Key32 key, ByteView label, ByteView data) {
    Hash32 mac = hmac_sha256(key, {label, data});
    std::array<uint8_t, 12> nonce;
    std::memcpy(nonce.data(), mac.data(), nonce.size());
    wipe(mac);
    return nonce;
}

Secret<32> pairwise_root(Key32 shared_secret) {
    return hmac_multi(shared_secret, {as_bytes(kPairwiseRootLabel)});
}

std::string safety_emoji(Key32 root) {
    const Secret<32> okm = hkdf_sha256_key<32>({}, root, as_bytes(kSasInfo));
    std::string out;
    for (size_t i = 0; i < 8; ++i) {
        // Each of the first 8 output bytes gives two 4-bit table indices, high nibble first. For
        // example, 0xA3 gives entries 10 and then 3, so 8 bytes make 16 emoji, with a space only
        // between neighbours.
        for (uint8_t idx : {static_cast<uint8_t>(okm[i] >> 4), static_cast<uint8_t>(okm[i] & 0x0f)}) {
            if (!out.empty()) out += ' ';
            out += kEmoji[idx];
        }
    }
    return out;
}

}  // namespace velmora
