// Offline channels carried over identity rotations, in one process: two
// profiles ("alice" and "bob") that are contacts with one pairwise root, a
// relay with the real request handling on 127.0.0.1, and every
// ChaCha20-Poly1305 encryption of the process watched, so that a key and
// nonce pair used twice anywhere fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "loopback_relay.hpp"
#include "offline/channel_carry.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "rotation/rotate_client.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class RotationChannelTest : public test::InTempDir {
protected:
    test::EnvGuard pow_{"VELMORA_RELAY_POW", "0"};
    test::EnvGuard key_{"VELMORA_RELAY_KEY", nullptr};
    test::EnvGuard profile_{"VELMORA_PROFILE", "alice"};
    test::EnvGuard workers_{"TOKIO_WORKER_THREADS", "2"};
    std::unique_ptr<test::LoopbackRelay> relay;
    Secret<32> root;

    std::mutex mutex;
    std::set<Bytes> pairs;  // key || nonce of every encryption
    bool repeated = false;
    size_t envelope_seals = 0;  // associated data: the 8 seq bytes
    size_t chain_seals = 0;     // associated data: version 1 and the u64 number
    std::optional<ScopedAeadSealObserver> observer;

    void SetUp() override {
        InTempDir::SetUp();
        relay = std::make_unique<test::LoopbackRelay>(0, dir() + "/relay.bin");
        random_bytes(root.span());
        const PublicKey alice = key_of("alice"), bob = key_of("bob");
        ::testing::internal::CaptureStdout();  // the pinning lines
        as("alice");
        tofu_pin_contact("bob", bob, root);
        as("bob");
        tofu_pin_contact("alice", alice, root);
        ::testing::internal::GetCapturedStdout();
        observer.emplace([this](Key32 key, std::span<const uint8_t, 12> nonce, ByteView ad) {
            std::lock_guard guard(mutex);
            Bytes pair(key.begin(), key.end());
            pair.insert(pair.end(), nonce.begin(), nonce.end());
            if (!pairs.insert(pair).second) repeated = true;
            if (ad.size() == 8) ++envelope_seals;
            if (ad.size() == 9 && ad[0] == 1) ++chain_seals;
        });
    }
    void TearDown() override {
        observer.reset();
        relay.reset();
        InTempDir::TearDown();
    }

    static void as(const char* profile) { ::setenv("VELMORA_PROFILE", profile, 1); }
    static const char* other(const char* who) { return std::string_view(who) == "alice" ? "bob" : "alice"; }
    static PublicKey key_of(const char* who) {
        as(who);
        return load_or_create_identity().public_key();
    }
    // The key `who` has pinned for the other one.
    static PublicKey pinned_by(const char* who) {
        as(who);
        return load_contacts().at(other(who)).identity_key;
    }
    // Where `who` keeps its channel with the other one under the given keys.
    static std::string channel_file(const char* who, const PublicKey& own, const PublicKey& contact) {
        as(who);
        return offline_channel_path(compact_fingerprint(own), contact);
    }

    template <class T>
    static T run(std::function<asio::awaitable<T>()> task) {
        std::optional<T> out;
        run_command_runtime([&]() -> asio::awaitable<void> { out.emplace(co_await task()); });
        return std::move(*out);
    }
    uint64_t send(const char* from, std::string text, bool force = false) {
        return send_at(relay->address(), from, text, force);
    }
    static uint64_t send_at(const std::string& address, const char* from, std::string text, bool force) {
        as(from);
        const std::string to = other(from);
        return run<OfflineSendResult>([&]() { return offline_send_and_record(address, to, text, force); })
            .delivered;
    }
    // A send whose envelope the relay does not take: it waits in the outbox.
    uint64_t send_undelivered(const char* from, std::string text) {
        relay->take_only_prekey_bundles = true;
        const uint64_t delivered = send(from, text, true);
        relay->take_only_prekey_bundles = false;
        return delivered;
    }
    std::vector<std::string> poll(const char* who) {
        as(who);
        std::vector<std::string> texts;
        for (const PolledMessage& m :
             run<OfflinePollResult>([&]() { return offline_poll(relay->address()); }).messages)
            texts.push_back(m.text);
        return texts;
    }
    RotationResult rotate(const char* who) {
        as(who);
        return run<RotationResult>([&]() { return rotate_identity(relay->address()); });
    }
    size_t rotate_check(const char* who) {
        as(who);
        return run<std::vector<AppliedRotation>>([&]() { return velmora::rotate_check(relay->address()); }).size();
    }

    // `who` rotates and the other re-pins: each channel file moves to the
    // name of the new key and the old one is gone. Messages `who` sealed
    // for the old key are collected by the other's poll before the re-pin.
    std::vector<std::string> rotate_and_repin(const char* who) {
        const PublicKey old_key = key_of(who), peer = key_of(other(who));
        const RotationResult result = rotate(who);
        EXPECT_EQ(result.notified, 1u);
        const PublicKey new_key = key_of(who);
        EXPECT_NE(new_key, old_key);
        EXPECT_TRUE(fs::exists(channel_file(who, new_key, peer)));
        EXPECT_FALSE(fs::exists(channel_file(who, old_key, peer)));

        const std::vector<std::string> before_repin = poll(other(who));
        EXPECT_EQ(rotate_check(other(who)), 1u);
        EXPECT_EQ(pinned_by(other(who)), new_key);
        EXPECT_TRUE(fs::exists(channel_file(other(who), peer, new_key)));
        EXPECT_FALSE(fs::exists(channel_file(other(who), peer, old_key)));
        return before_repin;
    }

    void expect_no_pair_twice(size_t messages) {
        std::lock_guard guard(mutex);
        EXPECT_FALSE(repeated) << "a key and nonce pair was used twice";
        EXPECT_EQ(envelope_seals, messages);
        EXPECT_EQ(chain_seals, messages);
    }
};

using Texts = std::vector<std::string>;

TEST_F(RotationChannelTest, MessagesFlowBothWaysAcrossRotationsOfEitherSide) {
    // Prekeys on both sides, then one message each way.
    EXPECT_EQ(poll("bob"), Texts{});
    EXPECT_EQ(poll("alice"), Texts{});
    EXPECT_EQ(send("alice", "a1"), 1u);
    EXPECT_EQ(send("bob", "b1"), 1u);
    EXPECT_EQ(poll("bob"), Texts{"a1"});
    EXPECT_EQ(poll("alice"), Texts{"b1"});

    // Left in the outbox when the relay did not take it: the rotation
    // deposits it under the old key, where bob still looks.
    EXPECT_EQ(send_undelivered("alice", "a2"), 0u);
    EXPECT_EQ(rotate_and_repin("alice"), Texts{"a2"});

    // Alice's next poll publishes prekeys signed by her new key; bob's send
    // without force needs one.
    EXPECT_EQ(poll("alice"), Texts{});
    EXPECT_EQ(send("alice", "a3"), 1u);
    EXPECT_EQ(send("bob", "b3"), 1u);
    EXPECT_EQ(poll("bob"), Texts{"a3"});
    EXPECT_EQ(poll("alice"), Texts{"b3"});

    // Now bob; then alice once more, with messages waiting both ways.
    EXPECT_EQ(rotate_and_repin("bob"), Texts{});
    EXPECT_EQ(poll("bob"), Texts{});
    EXPECT_EQ(send("alice", "a4"), 1u);
    EXPECT_EQ(send("bob", "b4"), 1u);
    EXPECT_EQ(poll("alice"), Texts{"b4"});
    EXPECT_EQ(rotate_and_repin("alice"), Texts{"a4"});
    EXPECT_EQ(poll("alice"), Texts{});
    EXPECT_EQ(send("alice", "a5"), 1u);
    EXPECT_EQ(send("bob", "b5"), 1u);
    EXPECT_EQ(poll("bob"), Texts{"a5"});
    EXPECT_EQ(poll("alice"), Texts{"b5"});

    expect_no_pair_twice(9);
}

// A rotation stopped after one notice went out (here the relay refuses a
// later contact's) leaves the old identity and its channels in place; the
// next send finishes it with the same key before it seals anything, so
// nothing sent in between is lost or sealed twice.
TEST_F(RotationChannelTest, AnInterruptedRotationIsFinishedByTheNextSend) {
    EXPECT_EQ(poll("bob"), Texts{});
    EXPECT_EQ(send("alice", "a1", true), 1u);
    EXPECT_EQ(poll("bob"), Texts{"a1"});

    const PublicKey alice = key_of("alice");
    const PublicKey carol = generate_identity().public_key();
    ::testing::internal::CaptureStdout();
    as("alice");
    tofu_pin_contact("carol", carol, root);  // after bob in name order
    ::testing::internal::GetCapturedStdout();
    relay->deposits_to_take = 1;  // bob's notice
    EXPECT_THROW(rotate("alice"), Error);
    relay->deposits_to_take = SIZE_MAX;

    EXPECT_EQ(key_of("alice"), alice);
    const auto pending = load_pending_identity();
    ASSERT_TRUE(pending);
    const PublicKey bob = key_of("bob");
    EXPECT_TRUE(fs::exists(channel_file("alice", alice, bob)));

    // Bob holds his notice and may re-pin at any time: Alice's next send
    // completes the rotation first and goes under the new key.
    EXPECT_EQ(send("bob", "b2", true), 1u);
    EXPECT_EQ(send("alice", "a2", true), 1u);
    EXPECT_EQ(key_of("alice"), pending->public_key());
    EXPECT_FALSE(fs::exists(channel_file("alice", alice, bob)));
    EXPECT_FALSE(load_pending_identity());
    EXPECT_EQ(poll("alice"), Texts{"b2"});

    EXPECT_EQ(rotate_check("bob"), 1u);
    EXPECT_EQ(poll("bob"), Texts{"a2"});
    EXPECT_EQ(poll("alice"), Texts{});
    EXPECT_EQ(send("alice", "a3"), 1u);
    EXPECT_EQ(send("bob", "b3"), 1u);
    EXPECT_EQ(poll("bob"), Texts{"a3"});
    EXPECT_EQ(poll("alice"), Texts{"b3"});
    expect_no_pair_twice(5);
}

// The fault this guards against: a rotation stopped once its notice reached
// the relay, the contact re-pinned, and the next sends went out under the
// old key, never to be read. Whatever offline work comes first (a send, a
// poll) finishes the rotation; when it cannot (the relay refuses), it fails
// with the rotation's text and seals nothing.
TEST_F(RotationChannelTest, NothingIsSealedUnderAKeyAContactMayHaveLeft) {
    EXPECT_EQ(poll("alice"), Texts{});
    EXPECT_EQ(poll("bob"), Texts{});
    const PublicKey alice = key_of("alice");
    const PublicKey carol = generate_identity().public_key();
    ::testing::internal::CaptureStdout();
    as("alice");
    tofu_pin_contact("carol", carol, root);
    ::testing::internal::GetCapturedStdout();

    // Bob's notice goes, Carol's is refused.
    relay->deposits_to_take = 1;
    EXPECT_THROW(rotate("alice"), Error);
    ASSERT_TRUE(load_pending_identity());
    EXPECT_EQ(key_of("alice"), alice);
    EXPECT_EQ(rotate_check("bob"), 1u);

    // Still refused: the send fails, saying why, and nothing was sealed.
    const size_t seals_before = [&] {
        std::lock_guard guard(mutex);
        return envelope_seals;
    }();
    std::string said;
    try {
        send("alice", "refused", true);
    } catch (const Error& e) {
        said = e.what();
    }
    EXPECT_EQ(said, "a rotation is not finished: run rotate again");
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(envelope_seals, seals_before);
    }
    EXPECT_EQ(key_of("alice"), alice);
    as("alice");
    EXPECT_THROW(run<OfflinePollResult>([&]() { return offline_poll(relay->address()); }), Error);
    EXPECT_EQ(key_of("alice"), alice);

    // The relay takes deposits again: the poll finishes the rotation, and
    // what Alice sends afterwards reaches Bob, who follows the new key.
    relay->deposits_to_take = SIZE_MAX;
    EXPECT_EQ(poll("alice"), Texts{});
    EXPECT_NE(key_of("alice"), alice);
    EXPECT_FALSE(load_pending_identity());
    EXPECT_EQ(send("alice", "after", true), 1u);
    EXPECT_EQ(send("bob", "to the new key", true), 1u);
    EXPECT_EQ(poll("bob"), Texts{"after"});
    EXPECT_EQ(poll("alice"), Texts{"to the new key"});
    expect_no_pair_twice(2);
}

// Sealed for the old key, an envelope the relay does not take before a
// contact is told could never go once it re-pins: the rotation does not
// start (no new key, no notice); the rerun, once the relay takes it,
// delivers it first and the message arrives.
TEST_F(RotationChannelTest, ARotationWaitsForEnvelopesTheRelayHasNotTaken) {
    const PublicKey alice = key_of("alice"), bob = key_of("bob");
    EXPECT_EQ(send_undelivered("alice", "waiting"), 0u);
    relay->deposits_to_take = 0;
    as("alice");
    const std::string error = [&] {
        try {
            (void)rotate("alice");
        } catch (const Error& e) {
            return error_chain_text(e);
        }
        return std::string();
    }();
    relay->deposits_to_take = SIZE_MAX;
    EXPECT_EQ(error,
              "the rotation did not start: offline messages the relay did not take yet (1 for 'bob') would be "
              "lost with the old key; run rotate again when the relay takes them");
    EXPECT_EQ(key_of("alice"), alice);
    EXPECT_FALSE(load_pending_identity());
    EXPECT_EQ(rotate_check("bob"), 0u);
    as("alice");
    const auto old_channel = load_stored_offline_channel(root, alice, bob, compact_fingerprint(alice));
    ASSERT_TRUE(old_channel);
    EXPECT_EQ(old_channel->outbox.size(), 1u);

    const RotationResult result = rotate("alice");
    EXPECT_NE(key_of("alice"), alice);
    EXPECT_EQ(result.fingerprint, fingerprint_groups(key_of("alice")));
    EXPECT_EQ(rotate_check("bob"), 1u);
    EXPECT_EQ(poll("bob"), Texts{"waiting"});
    EXPECT_EQ(send("bob", "b1", true), 1u);
    EXPECT_EQ(send("alice", "a1", true), 1u);
    EXPECT_EQ(poll("alice"), Texts{"b1"});
    EXPECT_EQ(poll("bob"), Texts{"a1"});
    expect_no_pair_twice(3);
}

// One side rotates; before each step both sides send a message (with
// force: a contact that still pins the old key finds no prekey of it, but
// a bundle found is used), and the steps (the rotation, the other's
// re-pin, both sides' polls) run in every order in which the re-pin
// follows the rotation. Then both poll once more: every message arrived
// once. The pair goes on through all orders, the rotating side changing
// from one order to the next.
TEST_F(RotationChannelTest, EveryMessageWaitingAtAnyStepOfARotationArrivesOnce) {
    EXPECT_EQ(poll("alice"), Texts{});
    EXPECT_EQ(poll("bob"), Texts{});
    enum Step { Rotate, Check, PollRotating, PollOther };
    std::vector<Step> order{Rotate, Check, PollRotating, PollOther};
    std::sort(order.begin(), order.end());
    size_t sent = 0;
    int round = 0;
    do {
        if (std::find(order.begin(), order.end(), Rotate) > std::find(order.begin(), order.end(), Check)) continue;
        const char* rotating = round % 2 == 0 ? "alice" : "bob";
        const char* peer = other(rotating);
        const std::string tag = "r" + std::to_string(round++) + "-";
        std::map<std::string, Texts> expected, got;
        auto collect = [&](const char* who) {
            for (std::string& text : poll(who)) got[who].push_back(std::move(text));
        };
        int step_no = 0;
        for (const Step step : order) {
            for (const char* from : {"alice", "bob"}) {
                const std::string text = tag + from + std::to_string(step_no);
                send(from, text, true);
                expected[other(from)].push_back(text);
                ++sent;
            }
            ++step_no;
            switch (step) {
                case Rotate: EXPECT_EQ(rotate(rotating).notified, 1u); break;
                case Check: EXPECT_EQ(rotate_check(peer), 1u); break;
                case PollRotating: collect(rotating); break;
                case PollOther: collect(peer); break;
            }
        }
        collect("alice");
        collect("bob");
        for (const char* who : {"alice", "bob"}) {
            std::sort(expected[who].begin(), expected[who].end());
            std::sort(got[who].begin(), got[who].end());
            EXPECT_EQ(got[who], expected[who]) << "received by " << who << " in round " << tag;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(round, 12);
    expect_no_pair_twice(sent);
}

// A contact that still pins the old key must not seal to a prekey whose
// secret the rotation dropped: its bundles are gone from the relay, and a
// send without force is refused rather than lost.
TEST_F(RotationChannelTest, PrekeysOfTheOldKeyAreWithdrawn) {
    EXPECT_EQ(poll("alice"), Texts{});
    (void)rotate("alice");
    std::string error;
    try {
        send("bob", "to the old key");
    } catch (const Error& e) {
        error = error_chain_text(e);
    }
    EXPECT_TRUE(error.starts_with("no_prekey")) << error;
    EXPECT_EQ(send("bob", "forced", true), 1u);
    EXPECT_EQ(poll("alice"), Texts{"forced"});
}

// A channel file that cannot be read stops the switch on either side before
// anything changes: a fresh channel in its place would seal with its keys
// and nonces once more.
TEST_F(RotationChannelTest, AnUnreadableChannelFileStopsTheSwitchOnEitherSide) {
    const PublicKey alice = key_of("alice"), bob = key_of("bob");
    const Bytes junk = test::seq(1, 64);

    const std::string alice_file = channel_file("alice", alice, bob);
    ASSERT_TRUE(write_file_atomic(alice_file, junk));
    EXPECT_THROW(rotate("alice"), Error);
    EXPECT_EQ(key_of("alice"), alice);
    EXPECT_EQ(read_file(alice_file), junk);
    fs::remove(alice_file);
    (void)rotate("alice");

    const std::string bob_file = channel_file("bob", bob, alice);
    ASSERT_TRUE(write_file_atomic(bob_file, junk));
    EXPECT_THROW(rotate_check("bob"), Error);
    EXPECT_EQ(pinned_by("bob"), alice);
    EXPECT_EQ(read_file(bob_file), junk);
}

}  // namespace
}  // namespace velmora
