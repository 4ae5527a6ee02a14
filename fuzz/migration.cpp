// Identity migration records as a contact receives them in a notice.
//
// Input: u8 mode, then
//   0 (parse): any bytes. They parse exactly at 192 bytes and write back to
//     the very input.
//   1 (verify): u8 old and u8 new identity (of three), u8 flags (bit 0: the
//     contact has another key pinned), then a change (see tamper()) of the
//     honest record. Unchanged, with the old key pinned, it verifies and
//     gives the new key; whatever verifies is a record two identities of
//     this run signed, from the pinned key to the key it gives.
//   2 (claim): the old identity signs a statement naming any 32-byte key,
//     and the new signature is any 64 bytes (both from the input). Nobody
//     but the owner of a key can sign for it, so the record verifies only
//     for a key whose secret this run holds. Keys of small order, for which
//     signatures can be made without any secret, must never verify.
#include "fuzz_util.hpp"
#include "migration.hpp"

namespace velmora::fuzz {
namespace {

enum class Mode : uint8_t { Parse = 0, Verify = 1, Claim = 2 };
constexpr uint8_t kModes = 3;

const Identity& identity_number(uint8_t i) {
    static const Identity ids[3] = {Identity::from_seed(std::array<uint8_t, 32>{0x31}),
                                    Identity::from_seed(std::array<uint8_t, 32>{0x32}),
                                    Identity::from_seed(std::array<uint8_t, 32>{0x33})};
    return ids[i % 3];
}

void parse(Input& in) {
    const Bytes bytes = in.rest();
    const auto record = migration_record_from_bytes(bytes);
    FUZZ_CHECK(record.has_value() == (bytes.size() == kMigrationRecordSize));
    if (record) FUZZ_CHECK(migration_record_to_bytes(*record) == bytes);
}

void verify(Input& in) {
    const Identity& old_id = identity_number(in.u8());
    const Identity& new_id = identity_number(in.u8());
    const bool other_pinned = (in.u8() & 1) != 0;
    const PublicKey pinned = other_pinned ? identity_number(0).public_key() == old_id.public_key()
                                                ? identity_number(1).public_key()
                                                : identity_number(0).public_key()
                                          : old_id.public_key();
    const Bytes honest = migration_record_to_bytes(sign_migration(old_id, new_id));
    Bytes wire = honest;
    tamper(in, wire);
    const auto record = migration_record_from_bytes(wire);
    if (!record) return;
    const auto key = verify_migration(*record, pinned);
    if (wire == honest && !other_pinned) FUZZ_CHECK(key && *key == new_id.public_key());
    if (!key) return;
    // Signing is deterministic, so a record of other identities of this run
    // is genuine too; anything else that verifies is a forgery.
    bool genuine = false;
    for (uint8_t o = 0; o < 3; ++o)
        for (uint8_t n = 0; n < 3; ++n)
            genuine = genuine || (wire == migration_record_to_bytes(sign_migration(identity_number(o), identity_number(n))) &&
                                  identity_number(o).public_key() == pinned && *key == identity_number(n).public_key());
    FUZZ_CHECK(genuine);
}

void claim(Input& in) {
    const Identity& old_id = identity_number(in.u8());
    MigrationRecord record;
    record.old_key = old_id.public_key();
    record.new_key = in.array<kPublicKeySize>();
    record.new_signature = in.array<kSignatureSize>();
    record.old_signature = old_id.sign(migration_statement(record.old_key, record.new_key));
    const auto key = verify_migration(record, old_id.public_key());
    if (!key) return;
    bool known = false;
    for (uint8_t i = 0; i < 3; ++i) known = known || *key == identity_number(i).public_key();
    FUZZ_CHECK(known);
    FUZZ_CHECK(!is_small_order_identity(*key));
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto make = [&](std::string name, auto&& fill) { out.push_back(written_seed(std::move(name), fill)); };
    auto mode = [](ByteWriter& w, Mode m) { w.u8(static_cast<uint8_t>(m)); };
    make("parse_record", [&](ByteWriter& w) {
        mode(w, Mode::Parse); w.bytes(migration_record_to_bytes(sign_migration(identity_number(0), identity_number(1))));
    });
    make("verify_honest", [&](ByteWriter& w) { mode(w, Mode::Verify); w.u8(0).u8(1).u8(0); write_no_tamper(w); });
    make("verify_to_itself", [&](ByteWriter& w) { mode(w, Mode::Verify); w.u8(2).u8(2).u8(0); write_no_tamper(w); });
    make("verify_other_pinned", [&](ByteWriter& w) { mode(w, Mode::Verify); w.u8(0).u8(1).u8(1); write_no_tamper(w); });
    make("verify_new_key_byte", [&](ByteWriter& w) {
        mode(w, Mode::Verify); w.u8(0).u8(1).u8(0); write_xor(w, 40, 0x01); });
    make("verify_one_byte_short", [&](ByteWriter& w) {
        mode(w, Mode::Verify); w.u8(0).u8(1).u8(0); write_truncate(w, kMigrationRecordSize - 1); });
    // The neutral point (both encodings) and the all-zero key, each with
    // R = neutral point, S = 0 or an all-zero signature.
    Bytes neutral_sig(kSignatureSize, 0);
    neutral_sig[0] = 0x01;
    Bytes neutral(kPublicKeySize, 0);
    neutral[0] = 0x01;
    Bytes neutral_unreduced(kPublicKeySize, 0xff);
    neutral_unreduced[0] = 0xee;
    neutral_unreduced[31] = 0x7f;
    make("claim_neutral_point", [&](ByteWriter& w) { mode(w, Mode::Claim); w.u8(0).bytes(neutral).bytes(neutral_sig); });
    make("claim_neutral_point_unreduced", [&](ByteWriter& w) {
        mode(w, Mode::Claim); w.u8(1).bytes(neutral_unreduced).bytes(neutral_sig); });
    make("claim_all_zero", [&](ByteWriter& w) {
        mode(w, Mode::Claim); w.u8(2).bytes(Bytes(kPublicKeySize, 0)).bytes(Bytes(kSignatureSize, 0)); });
    make("claim_own_key_own_signature", [&](ByteWriter& w) {
        const Identity& id = identity_number(0);
        mode(w, Mode::Claim);
        w.u8(0).bytes(id.public_key()).bytes(id.sign(migration_statement(id.public_key(), id.public_key())));
    });
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (static_cast<Mode>(in.u8() % kModes)) {
        case Mode::Parse: parse(in); break;
        case Mode::Verify: verify(in); break;
        case Mode::Claim: claim(in); break;
    }
    return 0;
}
