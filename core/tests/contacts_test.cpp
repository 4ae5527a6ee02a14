/*
 * Tests the contacts store: the byte-exact encoding of a ContactMap, its parser, pin_contact,
 * remove_contact, and the sealed form opened with a device key. kFixtureHex spells out the
 * encoding: a version byte 01, then for each record a u16 name length, the name, a 32-byte key, a
 * verified byte, a has_root byte and, only when that byte is 1, a 32-byte root. Parsing must give
 * back the same map and reject any bad byte or cut whole. The encoder leaves out names the parser
 * would refuse, and sealing wraps the encoding with seal_at_rest under kContactsLabel.
 */
#include "contacts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;

// A 32-byte array with every byte set to b, used for keys and roots.
std::array<uint8_t, 32> filled(uint8_t b) {
    std::array<uint8_t, 32> a;
    a.fill(b);
    return a;
}

// n copies of a two-digit hex string; rep("22", 32) is the hex of 32 bytes.
std::string rep(const char* two_hex_digits, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += two_hex_digits;
    return s;
}

Contact make_contact(uint8_t key_byte, bool verified, std::optional<uint8_t> root_byte) {
    Contact c;
    c.identity_key = filled(key_byte);
    c.verified = verified;
    if (root_byte) {
        c.has_root = true;
        c.pairwise_root.array() = filled(*root_byte);
    }
    return c;
}

// "bob": key 11.., verified, root 33..; "Bob": key 22.., not verified, no root.
ContactMap fixture_map() {
    ContactMap m;
    m.emplace("bob", make_contact(0x11, true, 0x33));
    m.emplace("Bob", make_contact(0x22, false, std::nullopt));
    return m;
}

// "Bob" sorts first (0x42 < 0x62): version, then each record in name order.
const std::string kFixtureHex = "01"
                                "0003" "426f62" + rep("22", 32) + "00" "00"
                                "0003" "626f62" + rep("11", 32) + "01" "01" + rep("33", 32);
// 1 + 2 + 3 + 32 + 1 + 1 = 40 bytes: the version byte and the whole "Bob" record, which ends after
// has_root because it carries no root.
constexpr size_t kFirstRecordEnd = 1 + 2 + 3 + 32 + 1 + 1;

// The device key for the sealing tests.
const std::array<uint8_t, 32> kDeviceKey = filled(0x5a);

// Lists the names in the map's own iteration order, which the tests below require to be the order
// of the names' bytes.
std::vector<std::string> names_in_order(const ContactMap& m) {
    std::vector<std::string> out;
    for (const auto& [name, c] : m) out.push_back(name);
    return out;
}

TEST(ContactsFormat, FixtureEncodesByteForByte) {
    EXPECT_EQ(to_hex(encode_contacts(fixture_map()).get()), kFixtureHex);
}

TEST(ContactsFormat, FixtureParsesToTheSameMap) {
    auto m = parse_contacts(hex(kFixtureHex));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, fixture_map());
    // "Bob" comes before "bob", the same order the encoding uses.
    EXPECT_EQ(names_in_order(*m), (std::vector<std::string>{"Bob", "bob"}));
    const Contact& bob = m->at("bob");
    EXPECT_TRUE(bob.verified);
    EXPECT_TRUE(bob.has_root);
    EXPECT_EQ(bob.pairwise_root.array(), filled(0x33));
    const Contact& big_bob = m->at("Bob");
    EXPECT_FALSE(big_bob.verified);
    EXPECT_FALSE(big_bob.has_root);
    // With has_root false the parsed root is all zeros, so map equality does not depend on
    // leftover bytes.
    EXPECT_EQ(big_bob.pairwise_root.array(), filled(0));
}

TEST(ContactsFormat, EmptyMapIsTheVersionByteAlone) {
    // The empty map encodes to the version byte alone and parses back to an empty map.
    EXPECT_EQ(to_hex(encode_contacts({}).get()), "01");
    auto m = parse_contacts(hex("01"));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->empty());
    EXPECT_FALSE(parse_contacts({}));  // zero bytes is not the empty map
}

TEST(ContactsFormat, NamesAreOrderedByTheirBytes) {
    ContactMap m;
    // "é" is C3 A9: it must sort after "z", as unsigned bytes do.
    for (const char* n : {"\xC3\xA9", "bobby", "z", "bob", "Bob", ""}) m.emplace(n, make_contact(1, false, std::nullopt));
    const std::vector<std::string> expected{"", "Bob", "bob", "bobby", "z", "\xC3\xA9"};
    EXPECT_EQ(names_in_order(m), expected);
    auto back = parse_contacts(encode_contacts(m).get());
    ASSERT_TRUE(back);
    EXPECT_EQ(names_in_order(*back), expected);
    // The encoding itself carries the names in that order.
    const Bytes enc = encode_contacts(m).get();
    // Walks the encoding by hand: the version byte, then for each record its u16 length and name.
    // take(34) skips the key, verified and has_root bytes, since none of these contacts has a
    // root.
    ByteReader r(enc);
    ASSERT_TRUE(r.u8());
    for (const auto& name : expected) {
        auto len = r.u16();
        ASSERT_TRUE(len);
        auto got = r.take(*len);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), name);
        ASSERT_TRUE(r.take(34));
    }
    EXPECT_TRUE(r.expect_end());
}

TEST(ContactsFormat, EveryTruncationIsRejectedExceptAtRecordBoundaries) {
    const Bytes full = hex(kFixtureHex);
    // Only two prefixes parse: 1 byte (the version alone) as an empty map, and kFirstRecordEnd
    // bytes as "Bob" alone. Every other cut, including those inside bob's key or root, is refused.
    for (size_t len = 0; len < full.size(); ++len) {
        auto m = parse_contacts(ByteView(full).first(len));
        if (len == 1) {
            ASSERT_TRUE(m) << len;
            EXPECT_TRUE(m->empty());
        } else if (len == kFirstRecordEnd) {
            ASSERT_TRUE(m) << len;
            EXPECT_EQ(names_in_order(*m), std::vector<std::string>{"Bob"});
        } else {
            EXPECT_FALSE(m) << "prefix of " << len << " bytes was accepted";
        }
    }
}

TEST(ContactsFormat, MalformedRecordsRejectTheWholeMap) {
    const std::string key = rep("22", 32);
    // One valid rootless record for "Bob". Removing 4 hex digits drops its verified and has_root
    // bytes, and removing 2 drops has_root alone, so the cases can put other values in their
    // place.
    const std::string good = "0003" "426f62" + key + "00" "00";
    struct Case {
        const char* what;
        std::string hex;
    };
    const std::vector<Case> cases = {
        {"version 2", "02" + good},
        {"version 0", "00" + good},
        {"version 2 alone", "02"},
        {"stray byte after last record", "01" + good + "00"},
        {"verified byte 2", "01" + good.substr(0, good.size() - 4) + "02" "00"},
        {"verified byte 2 in second record", "01" + good + "0001" "61" + key + "02" "00"},
        {"has_root byte 2", "01" + good.substr(0, good.size() - 2) + "02"},
        {"has_root 1 with 31 root bytes", "01" + good.substr(0, good.size() - 2) + "01" + rep("33", 31)},
        {"has_root 1 with no root", "01" + good.substr(0, good.size() - 2) + "01"},
        {"name length beyond the data", "01" "ffff" "426f62" + key + "00" "00"},
        {"name length one too long", "01" "0004" "426f62" + key + "00" "00"},
        {"lone length byte", "01" "00"},
        {"name: lone continuation byte", "01" "0001" "80" + key + "00" "00"},
        {"name: overlong slash C0 AF", "01" "0002" "c0af" + key + "00" "00"},
        {"name: overlong C1 BF", "01" "0002" "c1bf" + key + "00" "00"},
        {"name: overlong E0 80 AF", "01" "0003" "e080af" + key + "00" "00"},
        {"name: overlong F0 80 80 AF", "01" "0004" "f08080af" + key + "00" "00"},
        {"name: surrogate ED A0 80", "01" "0003" "eda080" + key + "00" "00"},
        {"name: surrogate ED BF BF", "01" "0003" "edbfbf" + key + "00" "00"},
        {"name: above U+10FFFF F4 90 80 80", "01" "0004" "f4908080" + key + "00" "00"},
        {"name: F5 lead", "01" "0004" "f5808080" + key + "00" "00"},
        {"name: FF byte", "01" "0001" "ff" + key + "00" "00"},
        {"name: truncated E2 82", "01" "0002" "e282" + key + "00" "00"},
        {"name: truncated 4-byte F0 9F 98", "01" "0003" "f09f98" + key + "00" "00"},
        {"name: bad second continuation E2 28 A1", "01" "0003" "e228a1" + key + "00" "00"},
    };
    // Each of these inputs must make the whole parse absent, never a partial map.
    for (const auto& c : cases) EXPECT_FALSE(parse_contacts(hex(c.hex))) << c.what;
}

TEST(ContactsFormat, ValidUtf8NamesAtTheEdgesRoundTrip) {
    // Names at the edges of each UTF-8 length, next to the surrogate range, with an embedded NUL,
    // and one of exactly kMaxContactNameSize bytes.
    const std::vector<std::string> names = {
        "",
        std::string("a\0b", 3),  // NUL is a valid scalar value
        "\x7F",
        "\xC2\x80",               // U+0080
        "\xDF\xBF",               // U+07FF
        "\xE0\xA0\x80",           // U+0800
        "\xED\x9F\xBF",           // U+D7FF, last before the surrogates
        "\xEE\x80\x80",           // U+E000, first after them
        "\xEF\xBF\xBF",           // U+FFFF
        "\xF0\x90\x80\x80",       // U+10000
        "\xF4\x8F\xBF\xBF",       // U+10FFFF
        "Jos\xC3\xA9 \xF0\x9F\x98\x80",
        std::string(kMaxContactNameSize, 'n'),
    };
    ContactMap m;
    // k starts at 1 and gives each name a different key. verified is set on even k and a root on
    // multiples of 3, so the flags vary from record to record.
    uint8_t k = 0;
    for (const auto& n : names) {
        ++k;
        m.emplace(n, make_contact(k, k % 2 == 0, k % 3 == 0 ? std::optional<uint8_t>(k) : std::nullopt));
    }
    auto back = parse_contacts(encode_contacts(m).get());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(ContactsFormat, RepeatedNameKeepsItsLaterRecord) {
    // Two records for the name "a": the later one wins whole, so its key, its false verified byte
    // and its missing root replace the first record's.
    const std::string first = "0001" "61" + rep("11", 32) + "01" "01" + rep("33", 32);
    const std::string second = "0001" "61" + rep("22", 32) + "00" "00";
    auto m = parse_contacts(hex("01" + first + second));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->at("a"), make_contact(0x22, false, std::nullopt));
}

TEST(ContactsFormat, NameTheFieldCannotCarryIsLeftOutNotCorrupting) {
    ContactMap m = fixture_map();
    // Adds a name one byte over the limit and a name with an ill-formed byte. The encoder drops
    // both, so the output is still exactly the fixture's bytes.
    m.emplace(std::string(kMaxContactNameSize + 1, 'x'), make_contact(0x44, false, std::nullopt));
    m.emplace("bad\xFF", make_contact(0x55, false, std::nullopt));
    EXPECT_EQ(to_hex(encode_contacts(m).get()), kFixtureHex);
}

TEST(ContactsPin, NewInsertsUnverifiedWithoutRoot) {
    ContactMap m = fixture_map();
    // A new name is inserted as unverified with no root, and the result kind is New.
    auto r = pin_contact(m, "carol", filled(0x77));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, PinResult::Kind::New);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("carol"), make_contact(0x77, false, std::nullopt));
}

TEST(ContactsPin, KnownLeavesTheMapAsItWas) {
    ContactMap m = fixture_map();
    // Pinning the key already stored for a name gives Known and changes nothing.
    auto r = pin_contact(m, "bob", filled(0x11));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, PinResult::Kind::Known);
    EXPECT_EQ(m, fixture_map());
}

TEST(ContactsPin, ChangedReturnsTheStoredKeyAndModifiesNothing) {
    // A different key for a known name gives Changed and the stored key. The map is left as it was
    // whether or not the contact was verified or had a root.
    for (const char* name : {"bob", "Bob"}) {  // with and without verified and root
        ContactMap m = fixture_map();
        const std::array<uint8_t, 32> stored = m.at(name).identity_key;
        auto r = pin_contact(m, name, filled(0x99));
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->kind, PinResult::Kind::Changed) << name;
        EXPECT_EQ(r->stored_key, stored) << name;
        EXPECT_EQ(m, fixture_map()) << name;
    }
}

TEST(ContactsPin, LookupIsByExactBytes) {
    ContactMap m;
    m.emplace("bob", make_contact(0x11, true, std::nullopt));
    // Case, a trailing space, a shorter name and a longer name are all different names, so each is
    // added as New, giving 1 + 4 = 5 entries.
    for (const char* other : {"Bob", "bob ", "bo", "bobby"}) {
        auto r = pin_contact(m, other, filled(0x11));
        ASSERT_TRUE(r) << other;
        EXPECT_EQ(r->kind, PinResult::Kind::New) << other;
    }
    EXPECT_EQ(m.size(), 5u);
}

TEST(ContactsPin, RefusesNamesTheStoreCouldNotReadBack) {
    ContactMap m = fixture_map();
    // A name over the limit, an overlong form and a surrogate are each refused with no result and
    // no change to the map. A name exactly at the limit is accepted and the map still round-trips.
    EXPECT_FALSE(pin_contact(m, std::string(kMaxContactNameSize + 1, 'x'), filled(1)));
    EXPECT_FALSE(pin_contact(m, "bad\xC0\xAF", filled(1)));
    EXPECT_FALSE(pin_contact(m, "\xED\xA0\x80", filled(1)));
    EXPECT_EQ(m, fixture_map());
    auto r = pin_contact(m, std::string(kMaxContactNameSize, 'x'), filled(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, PinResult::Kind::New);
    auto back = parse_contacts(encode_contacts(m).get());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(ContactsRemove, ReportsWhetherTheNameWasThere) {
    ContactMap m = fixture_map();
    // Removal matches exact bytes; "BOB" removes nothing, and a second removal of "bob" reports
    // false.
    EXPECT_FALSE(remove_contact(m, "BOB"));
    EXPECT_EQ(m, fixture_map());
    EXPECT_TRUE(remove_contact(m, "bob"));
    EXPECT_EQ(names_in_order(m), std::vector<std::string>{"Bob"});
    EXPECT_FALSE(remove_contact(m, "bob"));
}

TEST(ContactsSealed, RoundTripsAndEmptyMapIs33Bytes) {
    // The empty map's one version byte plus the 32 bytes a seal adds gives 33.
    const Bytes empty = seal_contacts({}, kDeviceKey);
    EXPECT_EQ(empty.size(), 33u);
    auto e = open_contacts(kDeviceKey, empty);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());

    const Bytes blob = seal_contacts(fixture_map(), kDeviceKey);
    EXPECT_EQ(blob.size(), kSealOverhead + hex(kFixtureHex).size());
    auto m = open_contacts(kDeviceKey, blob);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, fixture_map());
    // The sealed plaintext is exactly the encoding.
    auto pt = open_at_rest(kDeviceKey, as_bytes(kContactsLabel), blob);
    ASSERT_TRUE(pt);
    EXPECT_EQ(to_hex(*pt), kFixtureHex);
}

TEST(ContactsSealed, EveryFlippedBitIsRejected) {
    const Bytes blob = seal_contacts(fixture_map(), kDeviceKey);
    // Every bit of every byte is flipped in turn, and each altered blob must be refused.
    for (size_t i = 0; i < blob.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = blob;
            bad[i] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_FALSE(open_contacts(kDeviceKey, bad)) << "byte " << i << " bit " << bit;
        }
    }
}

TEST(ContactsSealed, WrongKeyLabelLengthOrContentIsAbsent) {
    const Bytes blob = seal_contacts(fixture_map(), kDeviceKey);
    EXPECT_FALSE(open_contacts(filled(0x5b), blob));
    // Lengths 0, 15, 16 and 32 are shorter than a seal of even one plaintext byte, and size − 1
    // cuts off the last byte.
    for (size_t len : {size_t{0}, size_t{15}, size_t{16}, size_t{32}, blob.size() - 1})
        EXPECT_FALSE(open_contacts(kDeviceKey, ByteView(blob).first(len))) << len;
    // Sealed under another store's label.
    const Bytes plain = hex(kFixtureHex);
    EXPECT_FALSE(open_contacts(kDeviceKey, seal_at_rest(kDeviceKey, as_bytes("velmora/message-log-at-rest/v1"), plain)));
    // Authentic but malformed plaintexts.
    EXPECT_FALSE(open_contacts(kDeviceKey, seal_at_rest(kDeviceKey, as_bytes(kContactsLabel), {})));
    Bytes v2 = plain;
    v2[0] = 2;
    EXPECT_FALSE(open_contacts(kDeviceKey, seal_at_rest(kDeviceKey, as_bytes(kContactsLabel), v2)));
}

}  // namespace
}  // namespace velmora
