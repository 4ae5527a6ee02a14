// The directory client's local rules: the publication counter that keeps
// every seq (and so every nonce) fresh, the choice among records found at one
// location, and the split of an address list.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "directory/dir_client.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The largest seq there is; a last publication at this value leaves no next seq.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// next_dir_seq returns now when now is past the last seq, otherwise last plus one. For example,
// now 1'700'000'000 with last 1'700'000'500 gives 1'700'000'501, so a clock set back never repeats
// a seq. With last at kMax there is nothing larger, so no value is returned.
TEST(DirSeq, NextIsNowOrOneMoreThanTheLast) {
    struct Case {
        const char* name;
        uint64_t now;
        std::optional<uint64_t> last;
        std::optional<uint64_t> next;
    } cases[] = {
        {"never published", 1'700'000'000, std::nullopt, 1'700'000'000},
        {"published a while ago", 1'700'000'000, 1'699'999'000, 1'700'000'000},
        {"published in the same second", 1'700'000'000, 1'700'000'000, 1'700'000'001},
        {"clock set back", 1'700'000'000, 1'700'000'500, 1'700'000'501},
        {"clock before 1970", 0, std::nullopt, 0},
        {"counter at its end", 5, kMax, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(next_dir_seq(c.now, c.last), c.next) << c.name;
}

class DirProfile : public test::InTempDir {};

TEST_F(DirProfile, CounterFileIsEightBytesBigEndianAndDamageIsAnError) {
    // With no counter file the load gives no value rather than an error.
    EXPECT_EQ(load_dir_seq(), std::nullopt);
    store_dir_seq(0x0102030405060708);
    // The stored form is the seq's eight bytes, most significant first.
    EXPECT_EQ(read_file(dir_seq_path()), test::hex("0102030405060708"));
    EXPECT_EQ(load_dir_seq(), 0x0102030405060708u);

    // Lengths of 0, 7 and 9 bytes must each throw. Each is written with write_file_atomic, and the
    // whole error chain text, which names the file and how to recover, is checked.
    for (const Bytes& damaged : {Bytes{}, test::hex("01020304050607"), test::hex("010203040506070809")}) {
        ASSERT_TRUE(write_file_atomic(dir_seq_path(), damaged));
        try {
            (void)load_dir_seq();
            // Reached only if load_dir_seq accepted a damaged counter.
            ADD_FAILURE() << "a counter of " << damaged.size() << " bytes was read";
        } catch (const Error& e) {
            EXPECT_EQ(error_chain_text(e), "directory counter " + dir_seq_path() +
                                               " is damaged (not 8 bytes); move it aside to start afresh");
        }
    }
}

// Three publications fail in a row. Each must still leave a stored seq greater than the one
// before, so the counter is stored before any deposit is tried and a retry cannot reuse a seq or
// its nonce.
TEST_F(DirProfile, EveryPublicationTakesANewSeqBeforeAnythingIsDeposited) {
    const Identity identity = generate_identity();
    ContactMap contacts;
    Contact bob;
    bob.identity_key = generate_identity().public_key();
    bob.has_root = true;
    // bob holds a pairwise root, so dir_publish has a rooted contact and goes on to take a seq.
    bob.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(test::seq(1, 32).data(), 32));
    contacts.emplace("bob", bob);
    const std::vector<DirAddress> addresses{{DirAddressKind::Direct, "127.0.0.1:9"}};

    // Nothing listens on port 1: every deposit fails, after the counter moved.
    std::optional<uint64_t> previous;
    for (int round = 0; round < 3; ++round) {
        // Stdout is captured and dropped so the command's own output stays out of the test log.
        testing::internal::CaptureStdout();
        const RelayEndpoint nobody{"127.0.0.1:1", std::nullopt, 0};
        EXPECT_THROW(run_command_runtime([&]() { return dir_publish(nobody, identity, contacts, addresses); }), Error);
        testing::internal::GetCapturedStdout();
        const auto seq = load_dir_seq();
        ASSERT_TRUE(seq) << "round " << round;
        // The first round only records its seq. Later rounds may fall in the same second, and they
        // still must exceed it through the last-plus-one rule.
        if (previous) {
            EXPECT_GT(*seq, *previous) << "round " << round;
        }
        previous = seq;
    }
}

// carol has no pairwise root, so dir_publish prints a hint and returns without throwing. No
// counter file is made, so no seq is spent.
TEST_F(DirProfile, NoRootedContactLeavesTheCounterAlone) {
    const Identity identity = generate_identity();
    ContactMap contacts;
    contacts.emplace("carol", Contact{});
    testing::internal::CaptureStdout();
    run_command_runtime(
        [&]() { return dir_publish(RelayEndpoint{"127.0.0.1:1", std::nullopt, 0}, identity, contacts, {}); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "no contacts with an established pairwise root yet — connect to someone once, then re-run.\n");
    EXPECT_FALSE(fs::exists(dir_seq_path()));
}

// pick_dir_record opens each blob with the root and the publisher's key. Among the blobs whose
// expiry is still ahead, it keeps the one with the greatest seq, and the earlier blob on a tie;
// blobs that do not open are skipped.
TEST(DirLookupChoice, GreatestUsableSeqWinsAndTheFirstAmongEquals) {
    const std::array<uint8_t, 32> root = test::hex_array<32>(std::string(64, '6'));
    const std::array<uint8_t, 32> other_root = test::hex_array<32>(std::string(64, '7'));
    const Identity publisher = generate_identity();
    const Identity stranger = generate_identity();
    constexpr uint64_t kNow = 1'700'000'000;
    // The epoch given to seal_dir_record is whole hours since 1970: 1'700'000'000 / 3600 =
    // 472'222.
    constexpr uint64_t kEpoch = kNow / 3600;
    auto record = [&](const Identity& who, Key32 r, uint64_t seq, uint64_t expires, const char* address) {
        const std::vector<DirAddress> list{{DirAddressKind::Direct, address}};
        return seal_dir_record(r, who, seq, expires, list, kEpoch).value().blob;
    };
    // Each record carries one address, so its text shows which blob was chosen; "none" means no
    // record.
    auto address_of = [](const std::optional<DirectoryRecord>& r) {
        return r ? r->addresses.at(0).text : std::string("none");
    };
    struct Case {
        const char* name;
        std::vector<Bytes> blobs;
        const char* chosen;
    } cases[] = {
        {"nothing", {}, "none"},
        {"greater seq later", {record(publisher, root, 10, kNow + 1, "a"), record(publisher, root, 11, kNow + 1, "b")},
         "b"},
        {"greater seq first", {record(publisher, root, 11, kNow + 1, "b"), record(publisher, root, 10, kNow + 1, "a")},
         "b"},
        {"equal seq: the first", {record(publisher, root, 10, kNow + 1, "a"), record(publisher, root, 10, kNow + 1, "c")},
         "a"},
        {"expiring now is ignored", {record(publisher, root, 10, kNow + 1, "a"), record(publisher, root, 12, kNow, "x")},
         "a"},
        {"another root does not open", {record(publisher, other_root, 12, kNow + 1, "x")}, "none"},
        {"another signer does not open", {record(stranger, root, 12, kNow + 1, "x")}, "none"},
        {"garbage is skipped", {test::seq(0, 200), record(publisher, root, 3, kNow + 1, "a")}, "a"},
    };
    // An expiry equal to kNow counts as expired: seq 12 expiring at kNow loses to seq 10 expiring
    // one second later.
    for (const auto& c : cases)
        EXPECT_EQ(address_of(pick_dir_record(root, publisher.public_key(), c.blobs, kNow)), c.chosen) << c.name;
}

// split_addresses keeps the first onion and the first direct address in list order, ignoring later
// ones of the same kind. An empty text still counts as found, so "" comes back rather than no
// value.
TEST(DirAddresses, SplitTakesTheFirstOfEachKind) {
    using K = DirAddressKind;
    struct Case {
        const char* name;
        std::vector<DirAddress> list;
        std::optional<std::string> onion, direct;
    } cases[] = {
        {"none", {}, std::nullopt, std::nullopt},
        {"onion then direct", {{K::Onion, "abc.onion"}, {K::Direct, "127.0.0.1:9000"}}, "abc.onion", "127.0.0.1:9000"},
        {"direct only, twice", {{K::Direct, "h:1"}, {K::Direct, "h:2"}}, std::nullopt, "h:1"},
        {"onions, then direct", {{K::Onion, "a"}, {K::Onion, "b"}, {K::Direct, ""}}, "a", ""},
    };
    for (const auto& c : cases) {
        const AddressSplit split = split_addresses(c.list);
        EXPECT_EQ(split.onion, c.onion) << c.name;
        EXPECT_EQ(split.direct, c.direct) << c.name;
    }
}

}  // namespace
}  // namespace velmora
