#include "ratchet.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmora {

namespace {

RatchetPublicKey to_public_key(Key32 key) {
    RatchetPublicKey out;
    std::copy(key.begin(), key.end(), out.begin());
    return out;
}

// The AEAD's associated data: the caller's bytes, then the 40 header bytes.
Bytes message_associated_data(ByteView associated_data, const RatchetHeader& header) {
    const auto header_bytes = ratchet_header_bytes(header);
    ByteWriter w(associated_data.size() + header_bytes.size());
    w.bytes(associated_data).bytes(header_bytes);
    return w.take();
}

// Advances a receiving chain up to `until`, handing each skipped message key
// to `store`. Shared by the public skip (which stores into the state) and the
// decryption, which stages keys on a working copy until the message
// authenticates. The window test is done in 64 bits so that a huge `until`
// cannot wrap around and a small one cannot underflow.
template <class Store>
bool skip_chain(uint32_t& nr, std::optional<Secret<32>>& receiving_chain_key,
                const std::optional<RatchetPublicKey>& peer_public, uint32_t until, Store&& store) {
    if (uint64_t{until} > uint64_t{nr} + kMaxSkip) return false;
    if (!receiving_chain_key) return true;
    if (!peer_public) return false;
    while (nr < until) {
        ChainStep step = kdf_ck(*receiving_chain_key);
        store(SkippedKeyId{*peer_public, nr}, step.message_key);
        *receiving_chain_key = step.next_chain_key;
        ++nr;
    }
    return true;
}

// Everything a decryption may change, copied out of the caller's state. The
// skipped map is not copied (it can hold thousands of keys): keys to add are
// staged here and inserted only on commit.
struct WorkingCopy {
    Secret<32> own_secret;
    RatchetPublicKey own_public;
    Secret<32> root_key;
    uint32_t ns, nr, pn;
    std::optional<RatchetPublicKey> peer_public;
    std::optional<Secret<32>> sending_chain_key;
    std::optional<Secret<32>> receiving_chain_key;
    std::vector<std::pair<SkippedKeyId, Secret<32>>> staged;

    explicit WorkingCopy(const RatchetState& s)
        : own_secret(s.own_secret),
          own_public(s.own_public),
          root_key(s.root_key),
          ns(s.ns),
          nr(s.nr),
          pn(s.pn),
          peer_public(s.peer_public),
          sending_chain_key(s.sending_chain_key),
          receiving_chain_key(s.receiving_chain_key) {}

    bool skip(uint32_t until) {
        return skip_chain(nr, receiving_chain_key, peer_public, until,
                          [this](const SkippedKeyId& id, const Secret<32>& key) {
                              staged.emplace_back(id, key);
                          });
    }

    void commit(RatchetState& s) const {
        s.own_secret = own_secret;
        s.own_public = own_public;
        s.root_key = root_key;
        s.ns = ns;
        s.nr = nr;
        s.pn = pn;
        s.peer_public = peer_public;
        s.sending_chain_key = sending_chain_key;
        s.receiving_chain_key = receiving_chain_key;
        for (const auto& [id, key] : staged) s.skipped.insert(id, key);
    }
};

}  // namespace

std::array<uint8_t, kRatchetHeaderSize> ratchet_header_bytes(const RatchetHeader& header) {
    std::array<uint8_t, kRatchetHeaderSize> out;
    FixedWriter w(out);
    w.bytes(header.ratchet_public).u32(header.pn).u32(header.n);
    if (!w.full()) fatal("ratchet header layout");
    return out;
}

std::optional<RatchetHeader> parse_ratchet_header(ByteView bytes) {
    ByteReader r(bytes);
    auto key = r.array<kRatchetKeySize>();
    auto pn = r.u32();
    auto n = r.u32();
    if (!key || !pn || !n || !r.expect_end()) return std::nullopt;
    return RatchetHeader{*key, *pn, *n};
}

const Secret<32>* SkippedKeys::find(const SkippedKeyId& id) const {
    auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second.key;
}

void SkippedKeys::insert(const SkippedKeyId& id, const Secret<32>& key) {
    erase(id);
    const uint64_t age = next_age_++;
    keys_.emplace(id, Entry{key, age});
    by_age_.emplace(age, id);
    while (keys_.size() > kMaxSkippedKeys) {
        auto oldest = by_age_.begin();
        keys_.erase(oldest->second);  // the entry's key wipes itself
        by_age_.erase(oldest);
    }
}

void SkippedKeys::erase(const SkippedKeyId& id) {
    auto it = keys_.find(id);
    if (it == keys_.end()) return;
    by_age_.erase(it->second.age);
    keys_.erase(it);
}

ChainStep kdf_ck(Key32 chain_key) {
    static constexpr uint8_t kMessageByte[1] = {0x01};
    static constexpr uint8_t kChainByte[1] = {0x02};
    ChainStep out;
    Hash32 mac = hmac_sha256(chain_key, {ByteView(kChainByte)});
    std::copy(mac.begin(), mac.end(), out.next_chain_key.data());
    mac = hmac_sha256(chain_key, {ByteView(kMessageByte)});
    std::copy(mac.begin(), mac.end(), out.message_key.data());
    wipe(mac);
    return out;
}

RootStep kdf_rk(Key32 root_key, Key32 dh_output) {
    Secret<32> prk = hkdf_extract(root_key, dh_output);
    const Secret<64> okm = hkdf_expand_key<64>(prk, as_bytes(kRatchetRootLabel));
    RootStep out;
    std::copy_n(okm.data(), 32, out.root_key.data());
    std::copy_n(okm.data() + 32, 32, out.chain_key.data());
    return out;
}

MessageKeyMaterial expand_message_key(Key32 message_key) {
    // An empty salt is HKDF's all-zero salt.
    Secret<32> prk = hkdf_extract({}, message_key);
    const auto okm = hkdf_expand_key<kAeadKeySize + kAeadNonceSize>(prk, as_bytes(kRatchetMessageLabel));
    MessageKeyMaterial out;
    std::copy_n(okm.data(), kAeadKeySize, out.key.data());
    std::copy_n(okm.data() + kAeadKeySize, kAeadNonceSize, out.nonce.data());
    return out;
}

RatchetState ratchet_init_sender(Key32 shared_secret, Key32 peer_ratchet_public) {
    RatchetState s;
    random_bytes(s.own_secret.span());
    X25519KeyPair own(s.own_secret);
    s.own_public = own.public_key();
    const Secret<32> dh = own.agree(peer_ratchet_public);
    RootStep step = kdf_rk(shared_secret, dh);
    s.root_key = step.root_key;
    s.sending_chain_key = step.chain_key;
    s.peer_public = to_public_key(peer_ratchet_public);
    return s;
}

RatchetState ratchet_init_receiver(Key32 shared_secret, Key32 own_secret, Key32 own_public) {
    RatchetState s;
    s.own_secret = Secret<32>(own_secret);
    s.own_public = to_public_key(own_public);
    s.root_key = Secret<32>(shared_secret);
    return s;
}

RatchetMessage ratchet_encrypt(RatchetState& state, ByteView plaintext, ByteView associated_data) {
    if (!state.sending_chain_key) fatal("no sending chain yet — receive a message first");
    ChainStep step = kdf_ck(*state.sending_chain_key);
    RatchetMessage message;
    message.header = RatchetHeader{state.own_public, state.pn, state.ns};
    const MessageKeyMaterial km = expand_message_key(step.message_key);
    message.ciphertext = aead_encrypt(km.key, km.nonce, message_associated_data(associated_data, message.header),
                                      plaintext);
    // Advance only once the message exists, so the chain never moves past a
    // key that produced nothing.
    state.sending_chain_key = step.next_chain_key;
    state.ns += 1;
    return message;
}

std::optional<Bytes> ratchet_decrypt_with_mk(Key32 message_key, const RatchetMessage& message,
                                             ByteView associated_data) {
    const MessageKeyMaterial km = expand_message_key(message_key);
    return aead_decrypt(km.key, km.nonce, message_associated_data(associated_data, message.header),
                        message.ciphertext);
}

bool skip_message_keys(RatchetState& state, uint32_t until) {
    return skip_chain(state.nr, state.receiving_chain_key, state.peer_public, until,
                      [&state](const SkippedKeyId& id, const Secret<32>& key) { state.skipped.insert(id, key); });
}

std::optional<Bytes> ratchet_decrypt(RatchetState& state, const RatchetMessage& message,
                                     ByteView associated_data) {
    const RatchetHeader& header = message.header;

    // A message whose key was stored earlier: it is used once, then removed,
    // so a replay finds nothing here and fails below.
    const SkippedKeyId id{header.ratchet_public, header.n};
    if (const Secret<32>* mk = state.skipped.find(id)) {
        auto plaintext = ratchet_decrypt_with_mk(*mk, message, associated_data);
        if (plaintext) state.skipped.erase(id);
        return plaintext;
    }

    WorkingCopy w(state);
    if (!w.peer_public || *w.peer_public != header.ratchet_public) {
        // DH step: keep the rest of the old chain's keys for late messages,
        // then derive the new receiving chain and a new sending chain.
        if (!w.skip(header.pn)) return std::nullopt;
        w.pn = w.ns;
        w.ns = 0;
        w.nr = 0;
        w.peer_public = header.ratchet_public;
        {
            const Secret<32> dh = x25519(w.own_secret, *w.peer_public);
            RootStep step = kdf_rk(w.root_key, dh);
            w.root_key = step.root_key;
            w.receiving_chain_key = step.chain_key;
        }
        random_bytes(w.own_secret.span());
        X25519KeyPair own(w.own_secret);
        w.own_public = own.public_key();
        {
            const Secret<32> dh = own.agree(*w.peer_public);
            RootStep step = kdf_rk(w.root_key, dh);
            w.root_key = step.root_key;
            w.sending_chain_key = step.chain_key;
        }
    }

    if (!w.skip(header.n) || !w.receiving_chain_key) return std::nullopt;
    ChainStep step = kdf_ck(*w.receiving_chain_key);
    w.receiving_chain_key = step.next_chain_key;
    w.nr += 1;

    auto plaintext = ratchet_decrypt_with_mk(step.message_key, message, associated_data);
    if (plaintext) w.commit(state);
    return plaintext;
}

}  // namespace velmora
