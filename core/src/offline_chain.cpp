/*
 * Implements the offline hash chains. Each step derives a message key and the next chain key from
 * the current chain key, using HMAC under distinct labels, and each message key is expanded into
 * an AEAD key and nonce. Sending encrypts under the current step, then advances. Receiving reads
 * the 9-byte header and opens the message either with a stored skipped key or by stepping a copy
 * of the chain forward. The copy, its staged skipped keys and the new counter are committed only
 * once the tag verifies. chain_skip_to and pcs_mixin let the channel layer move or reseed a chain
 * around prekey messages.
 */
#include "offline_chain.hpp"

#include <algorithm>
#include <vector>

namespace velmora {

namespace {

// The header is the version byte followed by the big-endian message number, so n = 5 gives 01 00
// 00 00 00 00 00 00 05. It also serves as associated data, so altering either field makes the tag
// fail.
std::array<uint8_t, kChainHeaderSize> chain_header(uint64_t n) {
    std::array<uint8_t, kChainHeaderSize> header{};
    header[0] = kChainMessageVersion;
    store_be64(header.data() + 1, n);
    return header;
}

// Absent when the tag does not verify under the key and nonce derived from this message key.
std::optional<Bytes> open_with_message_key(Key32 message_key, ByteView header, ByteView ciphertext) {
    const MessageKeyMaterial km = message_key_material(message_key);
    return aead_decrypt(km.key, km.nonce, header, ciphertext);
}

}  // namespace

ChainStep offline_chain_step(Key32 chain_key) {
    ChainStep step;
    // One chain key yields both outputs; only the label differs between them.
    step.message_key = hmac_multi(chain_key, {as_bytes(kChainMessageKeyLabel)});
    step.next_chain_key = hmac_multi(chain_key, {as_bytes(kChainNextKeyLabel)});
    return step;
}

MessageKeyMaterial message_key_material(Key32 message_key) {
    MessageKeyMaterial km;
    km.key = hmac_multi(message_key, {as_bytes(kChainEncKeyLabel)});
    const Secret<32> nonce = hmac_multi(message_key, {as_bytes(kChainNonceLabel)});
    // Only the first kAeadNonceSize bytes of the 32-byte HMAC are kept. A new message key per
    // message gives each encryption its own key and nonce.
    std::copy_n(nonce.data(), kAeadNonceSize, km.nonce.data());
    return km;
}

Bytes chain_encrypt(SendChain& chain, ByteView plaintext) {
    // The number is read before the chain moves, so the header names the key that actually
    // encrypts.
    const uint64_t n = chain.next;
    const ChainStep step = offline_chain_step(chain.chain_key);
    const MessageKeyMaterial km = message_key_material(step.message_key);
    const auto header = chain_header(n);

    Bytes ciphertext = aead_encrypt(km.key, km.nonce, header, plaintext);
    Bytes out(kChainHeaderSize + ciphertext.size());
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin() + kChainHeaderSize);

    // Move on only once the message exists; the old key is overwritten.
    chain.chain_key = step.next_chain_key;
    chain.next = n + 1;
    return out;
}

OfflineResult chain_decrypt(ReceiveChain& chain, ByteView message) {
    // At least 9 bytes are needed to read the header below. A message of exactly 9 bytes passes
    // this check and is then refused as AuthFailed, since its ciphertext is empty.
    if (message.size() <= 8 || message[0] != kChainMessageVersion) return OfflineError::Malformed;
    const uint64_t m = load_be64(message.data() + 1);
    const ByteView header = message.first(kChainHeaderSize);
    const ByteView ciphertext = message.subspan(kChainHeaderSize);

    // A number below `next` opens only with its stored skipped key. A second copy of a message
    // finds no key and is reported as OldOrDuplicate.
    if (m < chain.next) {
        auto it = chain.skipped.find(m);
        if (it == chain.skipped.end()) return OfflineError::OldOrDuplicate;
        auto plaintext = open_with_message_key(it->second, header, ciphertext);
        // A forged copy must not burn the key the genuine message needs.
        if (!plaintext) return OfflineError::AuthFailed;
        // The key is erased only after a successful open, so each skipped key opens exactly one
        // message.
        chain.skipped.erase(it);
        return std::move(*plaintext);
    }

    // m >= next here, so the distance cannot wrap.
    if (m - chain.next > kMaxChainSkip) return OfflineError::TooFarAhead;

    // Walk a copy of the chain and stage the skipped keys; nothing reaches
    // the chain unless the message authenticates.
    Secret<32> working = chain.chain_key;
    std::vector<std::pair<uint64_t, Secret<32>>> staged;
    // The distance was bounded just above, so this reserves at most 2000 entries.
    staged.reserve(static_cast<size_t>(m - chain.next));
    // Example: with next = 3 and m = 5, the keys of 3 and 4 are staged, the step for 5 opens the
    // message, and the chain then holds the key of 6 with next = 6.
    for (uint64_t i = chain.next; i < m; ++i) {
        ChainStep step = offline_chain_step(working);
        staged.emplace_back(i, step.message_key);
        working = step.next_chain_key;
    }
    const ChainStep last = offline_chain_step(working);
    working = last.next_chain_key;

    auto plaintext = open_with_message_key(last.message_key, header, ciphertext);
    if (!plaintext) return OfflineError::AuthFailed;  // staged keys and the copy wipe themselves

    for (const auto& [i, key] : staged) chain.skipped.insert_or_assign(i, key);
    chain.chain_key = working;
    chain.next = m + 1;
    return std::move(*plaintext);
}

void chain_skip_to(ReceiveChain& chain, uint64_t m) {
    // This writes straight into the chain it is given. When m <= next the loop does not run and
    // `next` stays as it is.
    for (uint64_t i = chain.next; i < m; ++i) {
        const ChainStep step = offline_chain_step(chain.chain_key);
        chain.skipped.insert_or_assign(i, step.message_key);
        chain.chain_key = step.next_chain_key;
    }
    if (m > chain.next) chain.next = m;
}

void pcs_mixin(Secret<32>& chain_key, const PrekeyId& prekey_id,
               std::span<const uint8_t, kPrekeySharedSecretsSize> shared_secrets) {
    // The new chain key depends on the old key, the prekey id and both shared secrets, in that
    // order.
    chain_key = hmac_multi(chain_key, {as_bytes(kPcsMixinLabel), prekey_id, shared_secrets});
}

void drop_chain(ReceiveChain& chain) {
    wipe(chain.chain_key.span());
    chain.skipped.clear();  // each key wipes itself
    chain.next = 0;
}

}  // namespace velmora
