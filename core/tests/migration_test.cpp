/*
 * Tests identity migration records, in which an old and a new identity both sign one statement
 * linking their public keys. sign_migration builds the record, and migration_record_to_bytes and
 * migration_record_from_bytes give its 192-byte form. verify_migration checks a record against the
 * pinned old key and returns the new key. Helpers derive a notice location and key from a root by
 * HMAC. The statement builder here fixes the signed bytes independently: label, then old key, then
 * new key.
 */
#include "migration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto.hpp"
#include "identity.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::B;
using test::filled;
using test::hex;

// Fixed identities from seeds filled with 0x01, 0x02 and 0x03, built once on first use.
const Identity& old_id() { static const Identity id = Identity::from_seed(filled(0x01)); return id; }
const Identity& new_id() { static const Identity id = Identity::from_seed(filled(0x02)); return id; }
const Identity& stranger() { static const Identity id = Identity::from_seed(filled(0x03)); return id; }
const std::array<uint8_t, 32> kRoot = filled(0x66);

// The statement built here by hand, apart from the code under test.
Bytes statement(const PublicKey& old_key, const PublicKey& new_key) {
    // A 29-byte label plus two 32-byte keys gives the 93 bytes checked below.
    Bytes s(as_bytes("velmora/v1/identity-migration").begin(), as_bytes("velmora/v1/identity-migration").end());
    s.insert(s.end(), old_key.begin(), old_key.end());
    s.insert(s.end(), new_key.begin(), new_key.end());
    return s;
}

TEST(Migration, KnownAnswers) {
    const Bytes rec = migration_record_to_bytes(sign_migration(old_id(), new_id()));
    // 192 bytes = two 32-byte keys plus two 64-byte signatures.
    ASSERT_EQ(rec.size(), 192u);
    EXPECT_EQ(B(sha256(rec)), hex("f90f0c567a2e357a2ee1887da0f1de21c5a0286720838dc8033388d51204b8e7"));
    // The notice location equals migration_hmac under kMigrateLocLabel; the same expected hex ties
    // the two together.
    EXPECT_EQ(B(migration_notice_location(kRoot, old_id().public_key())),
              hex("a36c88ecb52d3bb5c3a4ac6f0ea1375c1d18576a0ca4b7c999e86b34dd7c383a"));
    EXPECT_EQ(B(migration_hmac(kRoot, as_bytes(kMigrateLocLabel), old_id().public_key())),
              hex("a36c88ecb52d3bb5c3a4ac6f0ea1375c1d18576a0ca4b7c999e86b34dd7c383a"));
}

TEST(Migration, RecordLayoutAndSignatures) {
    const MigrationRecord r = sign_migration(old_id(), new_id());
    const Bytes b = migration_record_to_bytes(r);
    const Bytes st = statement(old_id().public_key(), new_id().public_key());
    ASSERT_EQ(st.size(), 93u);
    EXPECT_EQ(migration_statement(r.old_key, r.new_key), st);
    // Offsets: old key at 0–31, new key at 32–63, old signature at 64–127, new signature at
    // 128–191.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 32), B(old_id().public_key()));
    EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 64), B(new_id().public_key()));
    EXPECT_TRUE(verify_signature(old_id().public_key(), st, ByteView(b.data() + 64, 64)));
    EXPECT_TRUE(verify_signature(new_id().public_key(), st, ByteView(b.data() + 128, 64)));
    auto back = migration_record_from_bytes(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

TEST(Migration, SigningTwiceGivesIdenticalBytes) {
    // Signing is deterministic, so signing twice must give the same bytes.
    EXPECT_EQ(migration_record_to_bytes(sign_migration(old_id(), new_id())),
              migration_record_to_bytes(sign_migration(old_id(), new_id())));
}

TEST(Migration, VerifiesAgainstTheOldKeyOnly) {
    const MigrationRecord r = sign_migration(old_id(), new_id());
    auto got = verify_migration(r, old_id().public_key());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, new_id().public_key());
    // Pinning the new key or a stranger's key fails, because the record is checked against the key
    // that signed as old.
    EXPECT_FALSE(verify_migration(r, new_id().public_key()));
    EXPECT_FALSE(verify_migration(r, stranger().public_key()));
}

// Every bit of the record and of the pinned key matters.
TEST(Migration, EveryFlippedBitIsRefused) {
    const Bytes good = migration_record_to_bytes(sign_migration(old_id(), new_id()));
    // Every flipped bit still parses (asserted), so each refusal comes from verify_migration.
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes b = good;
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        auto r = migration_record_from_bytes(b);
        ASSERT_TRUE(r);
        ASSERT_FALSE(verify_migration(*r, old_id().public_key())) << "bit " << bit;
    }
    const MigrationRecord r = *migration_record_from_bytes(good);
    // All 256 bits of the 32-byte pinned key.
    for (size_t bit = 0; bit < 256; ++bit) {
        PublicKey pinned = old_id().public_key();
        pinned[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(verify_migration(r, pinned)) << "bit " << bit;
    }
}

TEST(Migration, BothSignaturesMustHold) {
    const Bytes st = statement(old_id().public_key(), new_id().public_key());
    struct Case {
        std::string name;
        MigrationRecord record;
        bool accepted;
    };
    MigrationRecord new_sig_by_stranger = sign_migration(old_id(), new_id());
    new_sig_by_stranger.new_signature = stranger().sign(st);
    MigrationRecord swapped = sign_migration(old_id(), new_id());
    std::swap(swapped.old_signature, swapped.new_signature);
    MigrationRecord old_sig_twice = sign_migration(old_id(), new_id());
    old_sig_twice.new_signature = old_sig_twice.old_signature;
    const std::vector<Case> cases = {
        {"new-key signature by another key", new_sig_by_stranger, false},
        {"signatures swapped", swapped, false},
        {"old signature in both places", old_sig_twice, false},
        {"old key equal to new key", sign_migration(old_id(), old_id()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = verify_migration(c.record, old_id().public_key());
        EXPECT_EQ(got.has_value(), c.accepted);
        if (got) {
            EXPECT_EQ(*got, c.record.new_key);
        }
    }
}

// A key of small order with a signature made without any secret passes the
// plain check; the record is refused whether it is the new key or the old.
TEST(Migration, SmallOrderKeysAreRefused) {
    for (const auto& f : test::small_order_forgeries()) {
        SCOPED_TRACE(f.name);
        // As the new key: the old key signs honestly. Vary the old identity
        // until the forged signature passes the plain check over the statement.
        bool forged = false;
        std::optional<Identity> old_key;
        // 0x80 + v wraps in uint8_t, so the seeds cover all 256 byte values. The loop stops at the
        // first identity whose statement the forged signature passes by plain check.
        for (int v = 0; v < 256 && !forged; ++v) {
            old_key.emplace(Identity::from_seed(filled(static_cast<uint8_t>(0x80 + v))));
            forged = verify_signature(f.key, statement(old_key->public_key(), f.key), f.signature);
        }
        ASSERT_TRUE(forged);
        MigrationRecord r;
        r.old_key = old_key->public_key();
        r.new_key = f.key;
        r.old_signature = old_key->sign(statement(r.old_key, r.new_key));
        r.new_signature = f.signature;
        // The record is refused even though verify_signature accepted the forged signature.
        EXPECT_FALSE(verify_migration(r, old_key->public_key()));

        // As the old (pinned) key: the new key signs honestly.
        forged = false;
        std::optional<Identity> next;
        for (int v = 0; v < 256 && !forged; ++v) {
            next.emplace(Identity::from_seed(filled(static_cast<uint8_t>(0x80 + v))));
            forged = verify_signature(f.key, statement(f.key, next->public_key()), f.signature);
        }
        ASSERT_TRUE(forged);
        MigrationRecord s;
        s.old_key = f.key;
        s.new_key = next->public_key();
        s.old_signature = f.signature;
        s.new_signature = next->sign(statement(s.old_key, s.new_key));
        // Here the pinned key itself is the small-order key.
        EXPECT_FALSE(verify_migration(s, f.key));
    }
}

TEST(Migration, ParserRefusesEveryTruncationAndTrailingBytes) {
    const Bytes good = migration_record_to_bytes(sign_migration(old_id(), new_id()));
    // Every prefix from 0 to 191 bytes is refused.
    for (size_t len = 0; len < good.size(); ++len)
        ASSERT_FALSE(migration_record_from_bytes(ByteView(good.data(), len))) << len;
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(migration_record_from_bytes(longer));
}

TEST(Migration, NoticeLocationAndKeyDifferAndAreStable) {
    const PublicKey& k = old_id().public_key();
    const auto loc = migration_notice_location(kRoot, k);
    const Secret<32> key = migration_notice_key(kRoot, k);
    EXPECT_NE(B(loc), B(key.span()));
    // The notice key is HMAC-SHA256 under the root over the label "velmora/v1/migrate-key"
    // followed by the old key.
    EXPECT_EQ(B(key.span()), B(hmac_sha256(kRoot, {as_bytes("velmora/v1/migrate-key"), k})));
    EXPECT_EQ(B(migration_notice_location(kRoot, k)), B(loc));
    EXPECT_EQ(migration_notice_key(kRoot, k), key);
    // Another root or another old key gives another place.
    EXPECT_NE(migration_notice_location(filled(0x67), k), loc);
    EXPECT_NE(migration_notice_location(kRoot, new_id().public_key()), loc);
}

}  // namespace
}  // namespace velmora
