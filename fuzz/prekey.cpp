// Signed one-time prekeys as they come from outside: the sealed bundle a
// contact deposits on the relay, the header in front of a prekey message, and
// the records of a profile's unused secrets.
//
// Input: u8 mode, then
//   0 (sealed): a bundle of this input (its keys and the seal key drawn for
//     this input alone, see FuzzRandom) is sealed, changed as the input asks (see tamper()) and
//     opened. It opens exactly when unchanged, to the very bundle. Then one
//     field of the opened bundle may change (u8 field, u16 offset, u8 mask)
//     and u64 now is read: the bundle is usable exactly when unchanged and
//     now is below its expiry.
//   1 (open): any blob under a fixed seal key. Whatever opens seals back to
//     the very blob: the nonce is bound to the id inside, so a bundle has one
//     sealed form only.
//   2 (header): any bytes are parsed as a header: accepted exactly at 1136
//     bytes, its fields laid end to end give the input back. Then an honest
//     encapsulation to a prekey of this input, its header changed as the rest
//     of the input asks: decapsulation gives the sender's secrets when the
//     header is unchanged, nothing when it names another prekey, and another
//     ML-KEM secret when the ciphertext changed.
//   3 (records): u8 count of records, each u8 kind: 0 a well-sized record
//     (u8 id byte, u8 expiry, u8 secret byte), 1 one of any size (u16
//     length); then u8 cutoff. The store holds, per id, the last well-sized
//     record with that id, writes them back byte for byte in ascending id
//     order, and pruning removes exactly those whose expiry is at or below
//     the cutoff.
//   4 (resealed): the plain bundle of an honest one, changed as the input
//     asks (see tamper()), sealed again under the seal key with its nonce
//     changed (u8 mask, u8 offset), as anyone holding the seal key could.
//     Whatever opens seals back to the very blob (so its nonce is the one
//     bound to its id); a well-sized bundle with its own id and nonce opens.
#include <map>

#include "fuzz_util.hpp"
#include "pqkem.hpp"
#include "prekey.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Sealed = 0, Open = 1, Header = 2, Records = 3, Resealed = 4 };
constexpr uint8_t kModes = 5;

enum class Field : uint8_t { None = 0, Id = 1, X25519 = 2, Mlkem = 3, Expires = 4, Signature = 5, MlkemLength = 6 };
constexpr uint8_t kFields = 7;

constexpr std::array<uint8_t, 32> kSealKey = {0x5e, 0xa1};
constexpr uint64_t kExpires = 1'800'000'000;

const Identity& owner() {
    static const Identity id = Identity::from_seed(std::array<uint8_t, 32>{0x0e});
    return id;
}

void xor_at(std::span<uint8_t> bytes, uint16_t offset, uint8_t mask) {
    if (!bytes.empty()) bytes[offset % bytes.size()] ^= mask;
}

// Whether the change leaves the bundle as it was.
bool change_field(Input& in, PrekeyBundle& b) {
    const auto field = static_cast<Field>(in.u8() % kFields);
    const uint16_t offset = in.u16();
    const uint8_t mask = in.u8();
    switch (field) {
        case Field::None: return true;
        case Field::Id: xor_at(b.id, offset, mask); break;
        case Field::X25519: xor_at(b.x25519_public, offset, mask); break;
        case Field::Mlkem: xor_at(b.mlkem_public, offset, mask); break;
        case Field::Expires: b.expires ^= uint64_t{mask} << (offset % 8 * 8); break;
        case Field::Signature: xor_at(b.signature, offset, mask); break;
        case Field::MlkemLength:
            b.mlkem_public.resize(offset % (mlkem768::kEncapsKeySize + 2));
            return b.mlkem_public.size() == mlkem768::kEncapsKeySize;
    }
    return mask == 0;
}

void sealed(Input& in, ByteView input) {
    FuzzRandom rng(input);
    Secret<32> seal_key;
    random_bytes(seal_key.span());
    const auto [secret, bundle] = prekey_generate(owner(), kExpires);
    const Bytes blob = seal_prekey_bundle(seal_key, bundle);
    FUZZ_CHECK(blob.size() == kSealedPrekeyBundleSize);
    Bytes changed = blob;
    tamper(in, changed);
    const auto opened = open_prekey_bundle(seal_key, changed);
    FUZZ_CHECK(opened.has_value() == (changed == blob));
    if (!opened) return;
    FUZZ_CHECK(*opened == bundle);

    PrekeyBundle edited = *opened;
    const bool unchanged = change_field(in, edited);
    const uint64_t now = in.u64();
    FUZZ_CHECK(prekey_bundle_usable(edited, owner().public_key(), now) == (unchanged && now < edited.expires));
}

void open_any(Input& in) {
    const Bytes blob = in.rest();
    const auto opened = open_prekey_bundle(kSealKey, blob);
    if (opened) FUZZ_CHECK(seal_prekey_bundle(kSealKey, *opened) == blob);
}

// Whoever holds the seal key (the contact it is shared with) can seal any
// bytes under any nonce; what opens must still be a bundle in its one sealed
// form, its nonce the one bound to its id.
void resealed(Input& in, ByteView input) {
    FuzzRandom rng(input);
    Secret<32> seal_key;
    random_bytes(seal_key.span());
    const auto [secret, bundle] = prekey_generate(owner(), kExpires);
    const Bytes honest = seal_prekey_bundle(seal_key, bundle);
    const std::span<const uint8_t, kAeadNonceSize> honest_nonce(honest.data(), kAeadNonceSize);
    Bytes plain = *aead_decrypt(seal_key, honest_nonce, {}, ByteView(honest).subspan(kAeadNonceSize));
    tamper(in, plain);
    std::array<uint8_t, kAeadNonceSize> nonce;
    std::copy(honest_nonce.begin(), honest_nonce.end(), nonce.begin());
    const uint8_t nonce_mask = in.u8();
    nonce[in.u8() % kAeadNonceSize] ^= nonce_mask;

    ByteWriter blob;
    blob.bytes(nonce).bytes(aead_encrypt(seal_key, nonce, {}, plain));
    const auto opened = open_prekey_bundle(seal_key, blob.buffer());
    if (plain.size() == kPlainPrekeyBundleSize && std::equal(plain.begin(), plain.begin() + kPrekeyIdSize, bundle.id.begin()) &&
        nonce_mask == 0)
        FUZZ_CHECK(opened.has_value());
    if (opened) FUZZ_CHECK(seal_prekey_bundle(seal_key, *opened) == blob.buffer());
}

Bytes header_bytes(const PrekeyHeader& h) {
    ByteWriter w;
    w.bytes(h.id).bytes(h.ephemeral_public).bytes(h.ciphertext);
    return w.take();
}

void header(Input& in, ByteView input) {
    const Bytes any = in.bytes(in.u16());
    const auto parsed = prekey_header_from_bytes(any);
    FUZZ_CHECK(parsed.has_value() == (any.size() == kPrekeyHeaderSize));
    if (parsed) FUZZ_CHECK(header_bytes(*parsed) == any);

    FuzzRandom rng(input);
    const auto [secret, bundle] = prekey_generate(owner(), kExpires);
    const auto sent = encapsulate_to_prekey(bundle);
    FUZZ_CHECK(sent.has_value());
    const PrekeyHeader honest{sent->id, sent->ephemeral_public, Bytes(sent->ciphertext.begin(), sent->ciphertext.end())};
    Bytes wire = header_bytes(honest);
    tamper(in, wire);
    const auto received = prekey_header_from_bytes(wire);
    if (!received) return;
    const auto secrets = decapsulate_with_prekey(secret, *received);
    FUZZ_CHECK(secrets.has_value() == (received->id == honest.id));
    if (!secrets) return;
    if (*received == honest) {
        FUZZ_CHECK(secrets->first == sent->x25519_shared);
        FUZZ_CHECK(secrets->second == sent->mlkem_shared);
    }
    if (received->ciphertext != honest.ciphertext) FUZZ_CHECK(!(secrets->second == sent->mlkem_shared));
}

void records(Input& in) {
    const size_t count = in.u8() % 16;
    std::vector<Bytes> given;
    std::map<PrekeyId, Bytes> expected;  // id -> the last well-sized record
    for (size_t i = 0; i < count; ++i) {
        Bytes r;
        if (in.u8() % 2 == 0) {
            r.assign(kPrekeyRecordSize, in.u8());  // the id byte fills the id
            const uint8_t expires = in.u8();
            std::fill(r.begin() + kPrekeyIdSize, r.begin() + kPrekeyIdSize + 8, 0);
            r[kPrekeyIdSize + 7] = expires;
            std::fill(r.begin() + kPrekeyIdSize + 8, r.end(), in.u8());
        } else {
            r.assign(in.u16() % (kPrekeyRecordSize * 2), 0x77);  // now and then well-sized too
        }
        if (r.size() == kPrekeyRecordSize) {
            PrekeyId id;
            std::copy_n(r.begin(), kPrekeyIdSize, id.begin());
            expected[id] = r;
        }
        given.push_back(std::move(r));
    }
    const uint8_t cutoff = in.u8();

    std::vector<ByteView> views(given.begin(), given.end());
    PrekeyStore store;
    prekey_secrets_from_records(store, views);
    auto check = [&](const std::map<PrekeyId, Bytes>& want) {
        const std::vector<PrekeyRecord> written = prekey_secrets_to_records(store);
        FUZZ_CHECK(written.size() == want.size());
        size_t i = 0;
        for (const auto& [id, bytes] : want) {
            FUZZ_CHECK(store.count(id) == 1);
            FUZZ_CHECK(Bytes(written[i].data(), written[i].data() + kPrekeyRecordSize) == bytes);
            ++i;
        }
    };
    check(expected);
    prekeys_prune(store, cutoff);
    std::erase_if(expected, [&](const auto& e) { return load_be64(e.second.data() + kPrekeyIdSize) <= cutoff; });
    check(expected);
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& body) {
        ByteWriter w;
        body(w);
        out.push_back({std::move(name), w.take()});
    };
    auto mode = [](ByteWriter& w, Mode m) { w.u8(static_cast<uint8_t>(m)); };
    auto field = [](ByteWriter& w, Field f, uint16_t offset, uint8_t mask) {
        w.u8(static_cast<uint8_t>(f)).u16(offset).u8(mask);
    };

    make("sealed_honest_usable", [&](ByteWriter& w) {
        mode(w, Mode::Sealed); write_no_tamper(w); field(w, Field::None, 0, 0); w.u64(kExpires - 1); });
    make("sealed_honest_expired", [&](ByteWriter& w) {
        mode(w, Mode::Sealed); write_no_tamper(w); field(w, Field::None, 0, 0); w.u64(kExpires); });
    make("sealed_nonce_byte", [&](ByteWriter& w) { mode(w, Mode::Sealed); write_xor(w, 3, 0x10); });
    make("sealed_tag_byte", [&](ByteWriter& w) {
        mode(w, Mode::Sealed); write_xor(w, kSealedPrekeyBundleSize - 1, 0x01); });
    make("sealed_one_short", [&](ByteWriter& w) {
        mode(w, Mode::Sealed); write_truncate(w, kSealedPrekeyBundleSize - 1); });
    make("sealed_then_expiry_changed", [&](ByteWriter& w) {
        mode(w, Mode::Sealed); write_no_tamper(w); field(w, Field::Expires, 0, 0x01); w.u64(0); });
    make("sealed_then_short_mlkem_key", [&](ByteWriter& w) {
        mode(w, Mode::Sealed); write_no_tamper(w); field(w, Field::MlkemLength, 1183, 0); w.u64(0); });

    {
        FuzzRandom rng(1);
        const Bytes blob = seal_prekey_bundle(kSealKey, prekey_generate(owner(), kExpires).second);
        make("open_sealed_bundle", [&](ByteWriter& w) { mode(w, Mode::Open); w.bytes(blob); });
    }
    make("open_nonce_only", [&](ByteWriter& w) { mode(w, Mode::Open); w.bytes(Bytes(kAeadNonceSize, 0)); });

    make("header_exact_then_honest", [&](ByteWriter& w) {
        mode(w, Mode::Header); w.u16(kPrekeyHeaderSize).bytes(Bytes(kPrekeyHeaderSize, 0xab)); write_no_tamper(w); });
    make("header_ciphertext_byte", [&](ByteWriter& w) {
        mode(w, Mode::Header); w.u16(0); write_xor(w, 100, 0x04); });
    make("header_id_byte", [&](ByteWriter& w) { mode(w, Mode::Header); w.u16(0); write_xor(w, 0, 0x80); });
    make("header_one_long", [&](ByteWriter& w) {
        mode(w, Mode::Header); w.u16(kPrekeyHeaderSize + 1).bytes(Bytes(kPrekeyHeaderSize + 1, 1)); });

    make("resealed_honest", [&](ByteWriter& w) { mode(w, Mode::Resealed); write_no_tamper(w); w.u8(0).u8(0); });
    make("resealed_other_nonce", [&](ByteWriter& w) { mode(w, Mode::Resealed); write_no_tamper(w); w.u8(0x01).u8(5); });
    make("resealed_other_id", [&](ByteWriter& w) { mode(w, Mode::Resealed); write_xor(w, 2, 0x40); w.u8(0).u8(0); });
    make("resealed_one_byte_short", [&](ByteWriter& w) {
        mode(w, Mode::Resealed); write_truncate(w, kPlainPrekeyBundleSize - 1); w.u8(0).u8(0); });
    make("records_replaced_odd_and_pruned", [&](ByteWriter& w) {
        mode(w, Mode::Records);
        w.u8(5);
        w.u8(0).u8(0x20).u8(5).u8(0x01);  // id 20.., expires 5
        w.u8(1).u16(kPrekeyRecordSize - 1);
        w.u8(0).u8(0x10).u8(9).u8(0x02);
        w.u8(0).u8(0x20).u8(7).u8(0x03);  // replaces the first
        w.u8(1).u16(kPrekeyRecordSize + 1);
        w.u8(7);  // cutoff: drops id 20.. (expires 7), keeps id 10.. (9)
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Sealed: sealed(in, ByteView(data, size)); break;
        case Mode::Open: open_any(in); break;
        case Mode::Header: header(in, ByteView(data, size)); break;
        case Mode::Records: records(in); break;
        case Mode::Resealed: resealed(in, ByteView(data, size)); break;
    }
    return 0;
}
