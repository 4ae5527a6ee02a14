// Identity rotation without a relay: the notice a contact opens, and the
// pending identity that makes a rotation complete with one key however often
// it is interrupted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "migration.hpp"
#include "rotation/rotate_client.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Builds a 32-byte array with every byte set to `b`, so seeds and roots are fixed and each test
// gets the same identities on every run.
std::array<uint8_t, 32> filled(uint8_t b) {
    std::array<uint8_t, 32> out;
    out.fill(b);
    return out;
}

TEST(MigrationNotice, OpensOnlyForTheRootAndPinnedKeyItWasMadeFor) {
    const Identity old_id = Identity::from_seed(filled(0x01));
    const Identity new_id = Identity::from_seed(filled(0x02));
    const Identity stranger = Identity::from_seed(filled(0x03));
    const auto root = filled(0x66);
    const auto other_root = filled(0x67);
    // The record is signed by the old identity and names the new one, so a notice that opens must
    // yield `new_id`'s key.
    const Bytes record = migration_record_to_bytes(sign_migration(old_id, new_id));
    auto notice_for = [](Key32 r, const PublicKey& old_key, ByteView rec) {
        return seal_migration_notice(migration_notice_key(r, old_key).span(), rec);
    };
    // Flipping the low bit of the last byte leaves the seal valid but breaks the part of the
    // record the case names as the new key's signature.
    Bytes bad_new_signature = record;
    bad_new_signature.back() ^= 0x01;

    const Bytes good = notice_for(root, old_id.public_key(), record);
    // Pins the sealed size, so any change to the record layout or to how it is sealed shows up
    // here first.
    EXPECT_EQ(good.size(), 220u);
    struct Case {
        const char* name;
        Bytes notice;
        PublicKey pinned;
        bool opens;
    } cases[] = {
        {"as made", good, old_id.public_key(), true},
        {"pinned key is another", notice_for(root, stranger.public_key(), record), stranger.public_key(), false},
        {"sealed under another root", notice_for(other_root, old_id.public_key(), record), old_id.public_key(), false},
        {"record of 191 bytes", notice_for(root, old_id.public_key(), ByteView(record).first(191)),
         old_id.public_key(), false},
        {"new key's signature wrong", notice_for(root, old_id.public_key(), bad_new_signature), old_id.public_key(),
         false},
        {"eleven bytes", Bytes(good.begin(), good.begin() + 11), old_id.public_key(), false},
        {"nonce only", Bytes(good.begin(), good.begin() + 12), old_id.public_key(), false},
    };
    // Every case is opened under `root` with its own pinned key. Only the notice sealed under that
    // same root and that same key, holding a whole, correctly signed record, opens.
    for (const auto& c : cases) {
        const auto new_key = open_migration_notice(root, c.pinned, c.notice);
        EXPECT_EQ(new_key.has_value(), c.opens) << c.name;
        if (new_key) {
            EXPECT_EQ(*new_key, new_id.public_key()) << c.name;
        }
    }
    // Flips the top bit of each byte in turn, nonce included; every variant must be refused, so no
    // single byte of the notice can change unnoticed.
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes flipped = good;
        flipped[i] ^= 0x80;
        EXPECT_FALSE(open_migration_notice(root, old_id.public_key(), flipped)) << "byte " << i;
    }
}

class RotationProfile : public test::InTempDir {
protected:
    static std::string identity_file() { return profile_file("identity"); }
    // Runs one rotation on a fresh command runtime and returns its result; an error thrown inside
    // the task comes back out of this call.
    static RotationResult rotate(const std::string& relay) {
        RotationResult result;
        run_command_runtime([&]() -> asio::awaitable<void> { result = co_await rotate_identity(relay); });
        return result;
    }
    // Gives the profile one contact with a pairwise root, so the rotation has a notice to deposit;
    // with nothing listening at the relay address, the rotation fails.
    static void pin_rooted_contact() {
        ASSERT_TRUE(save_contacts([] {
            ContactMap map;
            Contact bob;
            bob.identity_key = generate_identity().public_key();
            bob.has_root = true;
            bob.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(filled(0x44)));
            map.emplace("bob", bob);
            return map;
        }()));
    }
};

TEST_F(RotationProfile, PendingIdentityRoundTripsAndADamagedOneIsAnError) {
    EXPECT_FALSE(load_pending_identity());
    const Identity next = generate_identity();
    store_pending_identity(lock_profile_blocking(), next);
    ASSERT_TRUE(load_pending_identity());
    EXPECT_EQ(load_pending_identity()->public_key(), next.public_key());

    // A 64-byte sequence overwrites the sealed pending identity, so loading it must fail instead
    // of returning nothing.
    const Bytes garbage = test::seq(0, 64);
    ASSERT_TRUE(write_file_atomic(pending_identity_path(), garbage));
    try {
        (void)load_pending_identity();
        ADD_FAILURE() << "a damaged pending identity was read";
    } catch (const Error& e) {
        EXPECT_EQ(error_chain_text(e), "pending identity file " + pending_identity_path() +
                                           " cannot be opened: damaged, or sealed under another device key; "
                                           "move it aside to start afresh");
    }
    // A rotation never draws a new key over it.
    EXPECT_THROW(rotate("127.0.0.1:1"), Error);
    // The failed rotation left the damaged file byte for byte, so the key it may hold is not
    // replaced.
    EXPECT_EQ(read_file(pending_identity_path()), garbage);
}

TEST_F(RotationProfile, InterruptedRotationKeepsTheOldIdentityAndCompletesWithTheSameKey) {
    const PublicKey original = load_or_create_identity().public_key();
    const Bytes original_file = read_file(identity_file()).value();
    pin_rooted_contact();

    // Nothing listens on port 1: the notice cannot be deposited.
    EXPECT_THROW(rotate("127.0.0.1:1"), Error);
    // The identity file is unchanged after the failed notice: the old key stays in use until the
    // rotation completes.
    EXPECT_EQ(read_file(identity_file()), original_file);
    const auto pending = load_pending_identity();
    ASSERT_TRUE(pending) << "the new key was not kept before the notice";
    const PublicKey next = pending->public_key();
    EXPECT_NE(next, original);
    const Bytes pending_file = read_file(pending_identity_path()).value();

    // A second interrupted run neither draws another key nor rewrites it.
    EXPECT_THROW(rotate("127.0.0.1:1"), Error);
    // The second failed run reused the pending key and left its file untouched.
    EXPECT_EQ(read_file(pending_identity_path()), pending_file);

    // With nobody left to tell, the rotation completes with that key.
    ASSERT_TRUE(save_contacts({}));
    const RotationResult result = rotate("127.0.0.1:1");
    EXPECT_EQ(result.notified, 0u);
    EXPECT_EQ(result.fingerprint, fingerprint_groups(next));
    EXPECT_EQ(load_or_create_identity().public_key(), next);
    EXPECT_FALSE(fs::exists(pending_identity_path()));

    // The next rotation is a new one.
    const RotationResult again = rotate("127.0.0.1:1");
    EXPECT_NE(again.fingerprint, fingerprint_groups(next));
    EXPECT_EQ(again.fingerprint, fingerprint_groups(load_or_create_identity().public_key()));
}

}  // namespace
}  // namespace velmora
