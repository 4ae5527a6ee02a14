/*
 * Checks directory records by rebuilding the sealed format by hand and comparing it with
 * seal_dir_record and open_dir_record. A body holds a version byte, the identity key, big-endian
 * seq and expires, an entry count and entries of kind, 16-bit length and text; it is signed with a
 * domain label and then encrypted under a key derived from the root and the identity. The nonce
 * comes from the record key, the epoch and the seq, and the locator from the root, identity and
 * epoch. The tests cover known answers, round trips, the limits seal enforces, every way a blob or
 * body can be malformed, determinism and small-order keys.
 */
#include "directory.hpp"

#include <gtest/gtest.h>

#include <functional>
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

constexpr uint64_t kEpoch = 472222;
constexpr uint64_t kSeq = 1700000000;
constexpr uint64_t kExpires = kSeq + 604800;

// Function-local statics build each identity from its fixed seed once and reuse it in every test.
const Identity& publisher() { static const Identity id = Identity::from_seed(filled(0x55)); return id; }
const Identity& stranger() { static const Identity id = Identity::from_seed(filled(0x56)); return id; }
const std::array<uint8_t, 32> kRoot = filled(0x66);

const std::vector<DirAddress> kAddresses = {{DirAddressKind::Onion, "abc.onion"},
                                            {DirAddressKind::Direct, "127.0.0.1:9000"}};

Bytes be64(uint64_t v) {
    Bytes b(8);
    store_be64(b.data(), v);
    return b;
}

// Concatenates the byte views in order; an empty list gives an empty vector.
Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The record format built here by hand, apart from the code under test.
struct Entry {
    uint8_t kind;
    Bytes text;
};

Bytes body_of(const PublicKey& identity, uint64_t seq, const std::vector<Entry>& entries) {
    // Fixed header: 1 version + 32 key + 8 seq + 8 expires + 1 count = 50 bytes, so the count sits
    // at index 49.
    Bytes b = cat({Bytes{1}, identity, be64(seq), be64(kExpires), Bytes{static_cast<uint8_t>(entries.size())}});
    for (const Entry& e : entries) {
        b.push_back(e.kind);
        // The length is written big-endian in two bytes; only the low 16 bits of the text size are
        // kept.
        b.push_back(static_cast<uint8_t>(e.text.size() >> 8));
        b.push_back(static_cast<uint8_t>(e.text.size()));
        b.insert(b.end(), e.text.begin(), e.text.end());
    }
    return b;
}

Bytes signed_by(const Identity& id, ByteView body) {
    const Signature sig = id.sign(cat({as_bytes("velmora/v1/dir-record"), body}));
    return cat({body, sig});
}

// nonce || ChaCha20-Poly1305 of `plaintext` under the record key of (root, key).
Bytes hand_seal(const PublicKey& key, ByteView plaintext, uint64_t seq = kSeq) {
    // The record key depends on the root and the publisher key but not on the epoch, so one key
    // opens a record from any epoch.
    const Hash32 rkey = hmac_sha256(kRoot, {as_bytes("velmora/v1/dir-key"), key});
    // The nonce is the first 12 bytes of an HMAC over the epoch and seq, so changing either gives
    // a new nonce under the same key.
    const Hash32 mac = hmac_sha256(rkey, {as_bytes("velmora/v1/dir-nonce"), be64(kEpoch), be64(seq)});
    std::array<uint8_t, 12> nonce;
    std::copy(mac.begin(), mac.begin() + 12, nonce.begin());
    return cat({nonce, aead_encrypt(rkey, nonce, as_bytes("velmora/dir-record"), plaintext)});
}

Bytes text(std::string_view s) { return B(as_bytes(s)); }

TEST(DirectoryRecord, KnownAnswers) {
    EXPECT_EQ(B(publisher().public_key()), hex("c6822637c7d310ec57627be00ba259d253749f4aaf644470cffbe53a35f73242"));
    EXPECT_EQ(B(dir_locator(kRoot, publisher().public_key(), kEpoch)),
              hex("b8a92ff3db7932c3085b4499a32f3e017db93f52e5be0c97478e73448382cd63"));
    // Shows that the locator is dir_hmac of the root over the locator label, the publisher key and
    // the big-endian epoch.
    EXPECT_EQ(B(dir_hmac(kRoot, as_bytes(kDirLocLabel), publisher().public_key(), be64(kEpoch))),
              hex("b8a92ff3db7932c3085b4499a32f3e017db93f52e5be0c97478e73448382cd63"));

    auto sealed = seal_dir_record(kRoot, publisher(), kSeq, kExpires, kAddresses, kEpoch);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(B(sealed->locator), hex("b8a92ff3db7932c3085b4499a32f3e017db93f52e5be0c97478e73448382cd63"));
    // 50 header bytes + (3+9) + (3+14) entry bytes + 92 = 171, where 92 is the 12-byte nonce,
    // 64-byte signature and 16-byte tag.
    EXPECT_EQ(sealed->blob.size(), 171u);
    EXPECT_EQ(B(sha256(sealed->blob)), hex("5516c6ade2edeaa969d3a5a67e685c40297835444a9c0194a73c08d4e5a7c35c"));

    auto empty = seal_dir_record(kRoot, publisher(), kSeq, kExpires, {}, kEpoch);
    ASSERT_TRUE(empty);
    // With no entries only the 50 header bytes and the 92 fixed bytes remain.
    EXPECT_EQ(empty->blob.size(), 142u);
}

// The blob is exactly the hand-built one: body, signature, derived nonce and key.
TEST(DirectoryRecord, BlobIsTheHandBuiltSeal) {
    const Bytes body =
        body_of(publisher().public_key(), kSeq, {{1, text("abc.onion")}, {2, text("127.0.0.1:9000")}});
    auto sealed = seal_dir_record(kRoot, publisher(), kSeq, kExpires, kAddresses, kEpoch);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->blob, hand_seal(publisher().public_key(), signed_by(publisher(), body)));
}

TEST(DirectoryRecord, OpensToExactlyWhatWasSealed) {
    std::vector<DirAddress> eight;
    for (int i = 0; i < 8; ++i)
        eight.push_back({i % 3 == 0 ? DirAddressKind::Onion : DirAddressKind::Direct, std::string(i * 30, 'a' + i)});
    eight[5].text = std::string(256, 'x');  // the longest text allowed
    eight[6].text = "h\xc3\xb4te:9000";      // UTF-8 beyond ASCII

    struct Case {
        std::string name;
        std::vector<DirAddress> addresses;
        uint64_t seq, expires;
    };
    const std::vector<Case> cases = {
        {"two addresses", kAddresses, kSeq, kExpires},
        {"none", {}, 0, 0},
        {"eight, one of 256 bytes, empty text first", eight, ~uint64_t{0}, 1},
        {"direct before onion", {{DirAddressKind::Direct, "[::1]:9000"}, {DirAddressKind::Onion, "x.onion"}}, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = seal_dir_record(kRoot, publisher(), c.seq, c.expires, c.addresses, kEpoch);
        ASSERT_TRUE(sealed);
        size_t texts = 0;
        for (const auto& a : c.addresses) texts += 3 + a.text.size();
        // Each entry adds its kind byte, its two length bytes and its text to the fixed 50 + 92.
        EXPECT_EQ(sealed->blob.size(), 50 + texts + 92);
        auto rec = open_dir_record(kRoot, publisher().public_key(), sealed->blob);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->identity, publisher().public_key());
        EXPECT_EQ(rec->seq, c.seq);
        EXPECT_EQ(rec->expires, c.expires);
        EXPECT_EQ(rec->addresses, c.addresses);
    }
}

TEST(DirectoryRecord, SealRefusesWhatNoContactCouldOpen) {
    std::vector<DirAddress> nine(9, {DirAddressKind::Direct, "1.2.3.4:5"});
    std::vector<DirAddress> long_last(8, {DirAddressKind::Onion, "a.onion"});
    // Only the last of eight otherwise valid entries exceeds 256 bytes, so the length limit alone
    // causes the refusal.
    long_last[7].text = std::string(257, 'x');
    struct Case {
        std::string name;
        std::vector<DirAddress> addresses;
    };
    const std::vector<Case> cases = {
        {"nine addresses", nine},
        {"a text of 257 bytes", long_last},
        {"a text that is not UTF-8", {{DirAddressKind::Direct, "host\xff:1"}}},
        {"an unknown kind", {{static_cast<DirAddressKind>(3), "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(seal_dir_record(kRoot, publisher(), kSeq, kExpires, c.addresses, kEpoch));
    }
}

TEST(DirectoryRecord, OpenRefusesAnotherRootAnotherSignerAndAnyChangedByte) {
    auto sealed = seal_dir_record(kRoot, publisher(), kSeq, kExpires, kAddresses, kEpoch);
    ASSERT_TRUE(sealed);
    const Bytes& blob = sealed->blob;
    ASSERT_TRUE(open_dir_record(kRoot, publisher().public_key(), blob));

    // Another root derives another record key, so decryption fails.
    EXPECT_FALSE(open_dir_record(filled(0x67), publisher().public_key(), blob));
    // The record key is derived from the pinned key, so the stranger's key cannot open the
    // publisher's blob.
    EXPECT_FALSE(open_dir_record(kRoot, stranger().public_key(), blob));
    // The same record sealed by another identity, for the same root, is not
    // the publisher's even when read as the other's.
    auto other = seal_dir_record(kRoot, stranger(), kSeq, kExpires, kAddresses, kEpoch);
    ASSERT_TRUE(other);
    EXPECT_FALSE(open_dir_record(kRoot, publisher().public_key(), other->blob));

    // Flipping the low bit of every byte in turn covers the nonce, the ciphertext and the tag.
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes b = blob;
        b[i] ^= 0x01;
        ASSERT_FALSE(open_dir_record(kRoot, publisher().public_key(), b)) << "byte " << i;
    }
    // Every strict prefix, down to the empty blob, is refused, as is one extra byte after it.
    for (size_t len = 0; len < blob.size(); ++len)
        ASSERT_FALSE(open_dir_record(kRoot, publisher().public_key(), ByteView(blob.data(), len))) << len;
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_FALSE(open_dir_record(kRoot, publisher().public_key(), longer));
}

// The largest record fills exactly the largest blob; a 75-byte blob is too
// short to hold a nonce, a signature and a tag.
TEST(DirectoryRecord, BlobSizeBounds) {
    // 8 × (3 + 256) = 2072 entry bytes + 50 + 92 = 2214, the constant's value.
    std::vector<DirAddress> largest(8, {DirAddressKind::Direct, std::string(256, 'z')});
    auto sealed = seal_dir_record(kRoot, publisher(), kSeq, kExpires, largest, kEpoch);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->blob.size(), 2214u);
    EXPECT_EQ(kDirMaxBlobSize, 2214u);
    EXPECT_TRUE(open_dir_record(kRoot, publisher().public_key(), sealed->blob));
    // 75 bytes cannot hold the 92 fixed bytes of nonce, signature and tag.
    EXPECT_FALSE(open_dir_record(kRoot, publisher().public_key(), Bytes(75, 0)));
}

// Bodies that decrypt under the right key and, unless the row says otherwise,
// carry the publisher's valid signature: each breaks one rule of the format.
TEST(DirectoryRecord, MalformedBodiesAreRefusedEvenWhenTheyDecrypt) {
    const PublicKey& pk = publisher().public_key();
    const Bytes ok_body = body_of(pk, kSeq, {{1, text("a.onion")}, {2, text("1.2.3.4:5")}});
    // Applies one edit to the valid body and re-signs it, so the edited rule is the only thing
    // wrong.
    auto with = [&](std::function<void(Bytes&)> change) {
        Bytes b = ok_body;
        change(b);
        return signed_by(publisher(), b);
    };
    std::vector<Entry> nine(9, Entry{2, text("x")});
    struct Case {
        std::string name;
        Bytes plaintext;
    };
    const std::vector<Case> cases = {
        {"plaintext shorter than a signature", Bytes(63, 0)},
        {"body of 49 bytes", signed_by(publisher(), Bytes(ok_body.begin(), ok_body.begin() + 49))},
        {"version 0", with([](Bytes& b) { b[0] = 0; })},
        {"version 2", with([](Bytes& b) { b[0] = 2; })},
        {"nine addresses", signed_by(publisher(), body_of(pk, kSeq, nine))},
        {"count says three, two entries", with([](Bytes& b) { b[49] = 3; })},
        {"count says one, two entries", with([](Bytes& b) { b[49] = 1; })},
        {"entry header cut short", with([](Bytes& b) {
             // Keeps the header with a count of one, then adds a kind byte and only one of the two
             // length bytes.
             b.resize(50);
             b[49] = 1;
             b.push_back(2);
             b.push_back(0);
         })},
        {"text runs past the body", with([](Bytes& b) { b.pop_back(); })},
        {"trailing byte after the last entry", with([](Bytes& b) { b.push_back(0); })},
        {"text of 257 bytes", signed_by(publisher(), body_of(pk, kSeq, {{2, Bytes(257, 'a')}}))},
        {"text not UTF-8", signed_by(publisher(), body_of(pk, kSeq, {{2, Bytes{'a', 0xff}}}))},
        {"overlong UTF-8", signed_by(publisher(), body_of(pk, kSeq, {{2, Bytes{0xc0, 0x80}}}))},
        {"kind 0", signed_by(publisher(), body_of(pk, kSeq, {{0, text("x")}}))},
        {"kind 3", signed_by(publisher(), body_of(pk, kSeq, {{3, text("x")}}))},
        {"body names another identity", signed_by(publisher(), body_of(stranger().public_key(), kSeq, {}))},
        {"signed by another identity", signed_by(stranger(), ok_body)},
        {"signature without the label", cat({ok_body, publisher().sign(ok_body)})},
        {"signature over another body",
         cat({ok_body, publisher().sign(cat({as_bytes("velmora/v1/dir-record"), body_of(pk, kSeq + 1, {})}))})},
    };
    // The rows are meaningful: the unchanged body opens.
    auto good = open_dir_record(kRoot, pk, hand_seal(pk, signed_by(publisher(), ok_body)));
    // Without this check every row could fail for a reason shared with the good body, such as the
    // hand-built seal itself.
    ASSERT_TRUE(good);
    ASSERT_EQ(good->addresses.size(), 2u);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(open_dir_record(kRoot, pk, hand_seal(pk, c.plaintext)));
    }
}

TEST(DirectoryRecord, SealingIsDeterministicAndFollowsTheEpoch) {
    auto a = seal_dir_record(kRoot, publisher(), kSeq, kExpires, kAddresses, kEpoch);
    auto b = seal_dir_record(kRoot, publisher(), kSeq, kExpires, kAddresses, kEpoch);
    auto next = seal_dir_record(kRoot, publisher(), kSeq, kExpires, kAddresses, kEpoch + 1);
    auto later = seal_dir_record(kRoot, publisher(), kSeq + 1, kExpires, kAddresses, kEpoch);
    ASSERT_TRUE(a && b && next && later);
    EXPECT_EQ(a->locator, b->locator);
    // Equal inputs give byte-identical blobs, since the nonce is derived and not random.
    EXPECT_EQ(a->blob, b->blob);

    // The next hour: another locator and another nonce, the same record key.
    EXPECT_NE(a->locator, next->locator);
    EXPECT_NE(Bytes(a->blob.begin(), a->blob.begin() + 12), Bytes(next->blob.begin(), next->blob.begin() + 12));
    // The next epoch still opens because open_dir_record takes no epoch and the record key ignores
    // it.
    EXPECT_TRUE(open_dir_record(kRoot, publisher().public_key(), next->blob));
    // Another seq in the same hour: the same locator, another nonce.
    EXPECT_EQ(a->locator, later->locator);
    EXPECT_NE(Bytes(a->blob.begin(), a->blob.begin() + 12), Bytes(later->blob.begin(), later->blob.begin() + 12));

    // Two contacts of one publisher have different locators in the same hour.
    auto other_contact = seal_dir_record(filled(0x77), publisher(), kSeq, kExpires, kAddresses, kEpoch);
    ASSERT_TRUE(other_contact);
    // A different root gives the same publisher a different locator, so one contact's locator says
    // nothing about another's.
    EXPECT_NE(a->locator, other_contact->locator);
}

// A pinned key of small order with a signature made without any secret passes
// the plain check; the record is refused all the same.
TEST(DirectoryRecord, SmallOrderPublisherKeyIsRefused) {
    for (const auto& f : test::small_order_forgeries()) {
        SCOPED_TRACE(f.name);
        bool forged = false;
        Bytes body;
        // Tries seqs 0 to 255 until the plain signature check accepts the forged signature over
        // the labelled body, then asserts one did.
        for (uint64_t s = 0; s < 256 && !forged; ++s) {
            body = body_of(f.key, s, {{2, text("1.2.3.4:5")}});
            forged = verify_signature(f.key, cat({as_bytes("velmora/v1/dir-record"), body}), f.signature);
        }
        ASSERT_TRUE(forged);
        // Built with hand_seal so the only flaw left is the small-order pinned key, which
        // open_dir_record refuses.
        EXPECT_FALSE(open_dir_record(kRoot, f.key, hand_seal(f.key, cat({body, f.signature}))));
    }
}

}  // namespace
}  // namespace velmora
