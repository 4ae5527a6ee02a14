// The invites store: its record list, the salted seal it is written with,
// the older zero-nonce form it must still read, and a store that does not
// open, which must stop the commands rather than be replaced.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/profile.hpp"
#include "invite.hpp"
#include "invites/invite_client.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Copies each record's bytes out of SecretBytes so lists can be compared with EXPECT_EQ.
std::vector<Bytes> plain(const InviteRecords& records) {
    std::vector<Bytes> out;
    for (const SecretBytes& r : records) out.push_back(r.get());
    return out;
}

// The inverse of plain: each Bytes is copied into a new SecretBytes record.
InviteRecords records_of(const std::vector<Bytes>& list) {
    InviteRecords out;
    for (const Bytes& b : list) out.emplace_back(Bytes(b));
    return out;
}

std::array<uint8_t, 32> filled(uint8_t b) {
    std::array<uint8_t, 32> out;
    out.fill(b);
    return out;
}

// The store as it was written before: the device key itself, a zero nonce.
Bytes old_form_store(Key32 key, ByteView plaintext) {
    const std::array<uint8_t, kAeadNonceSize> zero{};
    return aead_encrypt(key, zero, as_bytes(kInvitesStoreLabel), plaintext);
}

// Each record is a 4-byte big-endian length followed by that many bytes. Reading stops at the
// first length that runs past the end, keeping the records before it. For example, "00000009aa…"
// claims 9 bytes where only 6 follow, so nothing is kept, and a length near 2^32 must not wrap
// into a false fit.
TEST(InviteRecords, LenientReaderKeepsEveryWholeRecordBeforeTheFirstThatDoesNotFit) {
    struct Case {
        const char* name;
        const char* plaintext;
        std::vector<const char*> records;
    } cases[] = {
        {"empty", "", {}},
        {"three bytes", "000000", {}},
        {"one record", "00000002abcd", {"abcd"}},
        {"empty record", "00000000", {""}},
        {"two records then three stray bytes", "00000001aa00000002bbcc000000", {"aa", "bbcc"}},
        {"truncated last record dropped", "00000001aa00000003bbcc", {"aa"}},
        {"a length past the end hides the records inside it", "00000009aa00000001bb", {}},
        {"length near 2^32", "ffffffff00", {}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> expected;
        for (const char* r : c.records) expected.push_back(test::hex(r));
        EXPECT_EQ(plain(decode_invite_records(test::hex(c.plaintext))), expected) << c.name;
    }
}

TEST(InviteRecords, EncodeIsLengthThenBytesAndReadsBack) {
    const std::vector<Bytes> list = {test::hex("aa"), {}, test::seq(0, 300)};
    const SecretBytes encoded = encode_invite_records(records_of(list));
    // 0x12c is 300, the length of the third record.
    Bytes expected = test::hex("00000001aa00000000" "0000012c");
    const Bytes tail = test::seq(0, 300);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(encoded.get(), expected);
    EXPECT_EQ(plain(decode_invite_records(encoded.get())), list);
}

TEST(InvitesStore, WrittenWithTheSaltedSealAndReadInBothForms) {
    const std::array<uint8_t, 32> key = filled(0x42);
    const std::vector<Bytes> list = {test::seq(1, 3648), test::seq(7, 10)};
    const SecretBytes plaintext = encode_invite_records(records_of(list));

    const Bytes first = seal_invites_store(key, records_of(list));
    const Bytes second = seal_invites_store(key, records_of(list));
    // A fresh salt for every write: never the same key and nonce twice.
    EXPECT_NE(first, second);
    // The seal adds a fixed overhead on top of the plaintext, whatever the content.
    EXPECT_EQ(first.size(), kSealOverhead + plaintext.get().size());
    // The salted form is what open_at_rest reads under the invites label.
    EXPECT_EQ(open_at_rest(key, as_bytes(kInvitesStoreLabel), first), plaintext.get());

    // The store must open in either form under the right key and label, and in no other case. The
    // older form of an empty list still opens and yields no records, while an empty file is
    // refused.
    struct Case {
        const char* name;
        Bytes file;
        std::optional<std::vector<Bytes>> records;
    } cases[] = {
        {"salted seal", first, list},
        {"older zero-nonce form", old_form_store(key, plaintext.get()), list},
        {"older form of an empty list", old_form_store(key, {}), std::vector<Bytes>{}},
        {"salted seal under another device key", seal_invites_store(filled(0x43), records_of(list)),
         std::nullopt},
        {"older form under another device key", old_form_store(filled(0x43), plaintext.get()),
         std::nullopt},
        {"salted seal under another store's label",
         seal_at_rest(key, as_bytes(std::string_view("velmora/contacts-at-rest/v1")), plaintext.get()),
         std::nullopt},
        {"empty file", {}, std::nullopt},
        {"garbage", test::seq(0, 80), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto opened = open_invites_store(key, c.file);
        ASSERT_EQ(opened.has_value(), c.records.has_value()) << c.name;
        if (opened) {
            EXPECT_EQ(plain(*opened), *c.records) << c.name;
        }
    }
    // Every byte of the sealed store is covered.
    for (size_t i = 0; i < first.size(); ++i) {
        Bytes flipped = first;
        flipped[i] ^= 0x01;
        EXPECT_FALSE(open_invites_store(key, flipped)) << "byte " << i;
    }
}

// store() is the profile's invites file; damaged_text() is the exact error chain expected when
// that file will not open.
class InvitesProfile : public test::InTempDir {
protected:
    static std::string store() { return profile_file("invites"); }
    static std::string damaged_text() {
        return "invites store " + store() +
               " cannot be opened: damaged, or sealed under another device key; move it aside to start afresh";
    }
};

TEST_F(InvitesProfile, CreatingKeepsInvitesOfAnOldFormStoreAndRewritesItSalted) {
    const Bytes earlier = test::seq(9, kInviteSecretSize);
    const SecretBytes plaintext = encode_invite_records(records_of({earlier}));
    // Seeds an older-form store under the real device key, holding one earlier secret.
    ASSERT_TRUE(write_file_atomic(store(), old_form_store(device_key(), plaintext.get())));

    const std::string invite = create_invite_hex();
    // Two lower-case hex digits per invite byte.
    EXPECT_EQ(invite.size(), 2 * kInviteSize);
    EXPECT_EQ(invite.find_first_not_of("0123456789abcdef"), std::string::npos);

    const Bytes file = read_file(store()).value();
    const auto opened = open_at_rest(device_key(), as_bytes(kInvitesStoreLabel), file);
    ASSERT_TRUE(opened) << "the rewritten store is not in the salted form";
    // The earlier record comes first and the new one is appended after it.
    const std::vector<Bytes> records = plain(decode_invite_records(*opened));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], earlier);
    // The new record is the secret of the invite just shown: same token.
    const auto secret = invite_secret_from_bytes(records[1]);
    ASSERT_TRUE(secret);
    const Bytes shown = test::hex(invite);
    // The last kInviteTokenSize bytes of the shown invite equal the stored secret's token.
    EXPECT_EQ(Bytes(shown.end() - kInviteTokenSize, shown.end()), test::B(secret->token.span()));

    // A second invite keeps both earlier secrets.
    (void)create_invite_hex();
    // Both earlier records and the new one are kept, three in all.
    EXPECT_EQ(load_invites().size(), 3u);
}

TEST_F(InvitesProfile, StoreThatDoesNotOpenStopsEveryCommandAndIsNeverReplaced) {
    const Bytes garbage = test::seq(0, 200);
    ASSERT_TRUE(write_file_atomic(store(), garbage));
    // Accepting is among the uses: with a damaged store it must fail with the same text, not fall
    // through to a relay or report that no invites are pending.
    const std::function<void()> uses[] = {
        [] { (void)load_invites(); },
        [] { (void)create_invite_hex(); },
        [] { cmd_invite_create(); },
        [] { cmd_invite_accept("127.0.0.1:1"); },
    };
    for (const auto& use : uses) {
        try {
            use();
            ADD_FAILURE() << "a damaged invites store was taken for an empty one";
        } catch (const Error& e) {
            EXPECT_EQ(error_chain_text(e), damaged_text());
        }
        // Checked after each use, so none of them replaced the garbage with a fresh store.
        EXPECT_EQ(read_file(store()), garbage);
    }
}

TEST_F(InvitesProfile, UnreadableStoreIsAnErrorNamingTheFile) {
    // A directory in the file's place: it exists, yet reading it fails.
    fs::create_directory(store());
    try {
        (void)create_invite_hex();
        ADD_FAILURE() << "an unreadable invites store was taken for an empty one";
    } catch (const Error& e) {
        // rfind with position 0 tests only that the text starts with the prefix; the system's
        // reason after the colon is left unchecked.
        EXPECT_EQ(error_chain_text(e).rfind("cannot read invites store " + store() + ": ", 0), 0u)
            << error_chain_text(e);
    }
    // The failed read left the directory where it was.
    EXPECT_TRUE(fs::is_directory(store()));
}

TEST_F(InvitesProfile, AcceptWithoutStoreSaysSoAndContactsNoRelay) {
    testing::internal::CaptureStdout();
    // Port 1 on the loopback refuses: reaching it would fail the command.
    cmd_invite_accept("127.0.0.1:1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "no pending invites for this profile (run 'invite-create' first).\n");
    // Accepting with no store creates none.
    EXPECT_FALSE(fs::exists(store()));
}

}  // namespace
}  // namespace velmora
