// Offline messaging in one process: two profiles ("alice" and "bob") in one
// working directory, contacts through the real contact store, and a relay
// with the real request handling on 127.0.0.1. Covers the channel file (a
// damaged one is an error and stays as it is; a failed write fails the
// send), the contact lock, the poll's hours and its epoch file, prekeys put
// back after a send, capped relay replies, deposits not taken and delivery
// in order, a relay that is down or refuses (never taken for a missing
// prekey), prekeys at hand for a burst, kept bundles only within the hour
// after the one they were found in, looks kept before takes, over-long messages, media fetched by the poll, and what keeps
// messages from being lost: the spool, kept envelopes and their notice,
// skipped keys across polls, the sent journal, prekeys past their expiry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "loopback_relay.hpp"
#include "media.hpp"
#include "offline/contact_lock.hpp"
#include "offline/offline_client.hpp"
#include "offline/offline_store.hpp"
#include "relay/relay_client.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

template <class T>
T run(std::function<asio::awaitable<T>()> task) {
    std::optional<T> out;
    run_command_runtime([&]() -> asio::awaitable<void> { out.emplace(co_await task()); });
    return std::move(*out);
}

Bytes file_bytes(const std::string& path) { return read_file(path).value_or(Bytes{}); }

// The message of the error f throws; empty (and a test failure) when none.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return error_chain_text(e);
    }
    ADD_FAILURE() << "no error";
    return {};
}

class OfflineTest : public test::InTempDir {
protected:
    test::EnvGuard pow_{"VELMORA_RELAY_POW", "0"};
    test::EnvGuard key_{"VELMORA_RELAY_KEY", nullptr};
    test::EnvGuard profile_{"VELMORA_PROFILE", "alice"};
    test::EnvGuard workers_{"TOKIO_WORKER_THREADS", "2"};
    std::unique_ptr<test::LoopbackRelay> relay;
    PublicKey alice{}, bob{};
    Secret<32> root;

    void SetUp() override {
        InTempDir::SetUp();
        relay = std::make_unique<test::LoopbackRelay>(0, dir() + "/relay.bin");
        random_bytes(root.span());
        as("alice");
        alice = load_or_create_identity().public_key();
        as("bob");
        bob = load_or_create_identity().public_key();
        ::testing::internal::CaptureStdout();  // the pinning lines
        as("alice");
        tofu_pin_contact("bob", bob, root);
        as("bob");
        tofu_pin_contact("alice", alice, root);
        ::testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        relay.reset();
        InTempDir::TearDown();
    }

    static void as(const char* profile) { ::setenv("VELMORA_PROFILE", profile, 1); }
    static uint64_t current_hour() { return hour_epoch(unix_now()); }

    OfflineSendResult send(std::string text, bool force = false) { return send_to(relay->address(), text, force); }
    static OfflineSendResult send_to(const std::string& address, std::string text, bool force) {
        as("alice");
        return run<OfflineSendResult>([&]() { return offline_send_and_record(address, "bob", text, force); });
    }
    std::vector<PolledMessage> poll() { return poll_at(relay->address()); }
    static std::vector<PolledMessage> poll_at(const std::string& address) {
        as("bob");
        return run<OfflinePollResult>([&]() { return offline_poll(address); }).messages;
    }
    // Entries in alice's history with bob.
    static size_t stored_history_size(const char* contact) {
        as("alice");
        return load_history_view(contact).size();
    }
    OfflineChannelState alice_channel() {
        as("alice");
        return load_offline_channel(root, alice, bob, compact_fingerprint(alice));
    }
    std::vector<Bytes> peek(const QueueId& location) {
        return run<std::vector<Bytes>>(
            [&]() { return peek_blobs(RelayEndpoint{relay->address(), std::nullopt, 0}, location); });
    }
    // Bob's bundles alice keeps for her next sends, as sealed blobs.
    std::vector<Bytes> alice_spares() {
        as("alice");
        std::vector<Bytes> blobs;
        for (SpoolEntry& e : load_prekey_spares(compact_fingerprint(alice), bob)) blobs.push_back(std::move(e.envelope));
        return blobs;
    }
    size_t bob_prekey_secrets() {
        as("bob");
        return load_offline_channel(root, bob, alice, compact_fingerprint(bob)).prekeys.size();
    }
};

// ---------------------------------------------------------------------------
// The channel file

TEST_F(OfflineTest, AbsentChannelFileIsFreshAndASavedStateLoadsAgain) {
    as("alice");
    const std::string fp = compact_fingerprint(alice);
    EXPECT_EQ(offline_channel_path(fp, bob), "velmora-alice-offline-" + fp + "-" + compact_fingerprint(bob) + ".bin");
    OfflineChannelState state = load_offline_channel(root, alice, bob, fp);
    EXPECT_EQ(state, fresh_offline_channel(root, alice, bob));
    EXPECT_FALSE(fs::exists(offline_channel_path(fp, bob))) << "loading writes nothing";

    auto envelope = offline_encrypt(state, as_bytes("hello"), std::nullopt);
    ASSERT_TRUE(envelope);
    state.outbox.push_back({*envelope, 0, false});
    (void)prekeys_replenish(state.prekeys, load_or_create_identity(), 2, unix_now() + 3600);
    save_offline_channel(lock_profile_blocking(), state, fp, bob);
    EXPECT_EQ(load_offline_channel(root, alice, bob, fp), state);
}

// A fresh channel in place of an unusable file would derive the chain keys
// and envelope nonces already used once more.
TEST_F(OfflineTest, UnusableChannelFileIsAnErrorAndStaysByteIdentical) {
    as("alice");
    const std::string fp = compact_fingerprint(alice);
    const std::string path = offline_channel_path(fp, bob);
    const auto content = offline_channel_to_bytes(fresh_offline_channel(root, alice, bob));
    ASSERT_TRUE(content);
    const auto label = as_bytes(kOfflineChannelAtRestLabel);
    const Secret<32> other_device = [] {
        Secret<32> k;
        random_bytes(k.span());
        return k;
    }();
    Bytes not_parsing = content->get();
    not_parsing[0] = 2;  // version

    const struct {
        const char* name;
        Bytes file;
        const char* problem;
    } cases[] = {
        {"random bytes", test::seq(7, 100), "cannot be opened"},
        {"empty file", {}, "cannot be opened"},
        {"sealed under another device key", seal_at_rest(other_device, label, content->get()), "cannot be opened"},
        {"sealed under another label", seal_at_rest(device_key(), as_bytes("velmora/other/v1"), content->get()),
         "cannot be opened"},
        {"content that does not parse", seal_at_rest(device_key(), label, not_parsing), "cannot be opened"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file_atomic(path, c.file));
        const std::string error = error_of([&] { (void)load_offline_channel(root, alice, bob, fp); });
        EXPECT_EQ(error, "offline channel file " + path + " " + c.problem +
                             ": damaged, or sealed under another device key; remove the contact and this file, then "
                             "re-establish the contact with a new invite")
            << c.name;
        EXPECT_EQ(file_bytes(path), c.file) << c.name;
    }

    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(error_of([&] { (void)load_offline_channel(root, alice, bob, fp); }),
              "cannot read offline channel file " + path + ": Is a directory (os error 21)");
}

TEST_F(OfflineTest, DamagedChannelFileFailsSendAndPollBeforeAnyRelayTraffic) {
    const Bytes junk = test::seq(1, 64);
    as("alice");
    const std::string alice_path = offline_channel_path(compact_fingerprint(alice), bob);
    ASSERT_TRUE(write_file_atomic(alice_path, junk));
    EXPECT_NE(error_of([&] { send("hi", true); }).find("cannot be opened"), std::string::npos);
    EXPECT_EQ(file_bytes(alice_path), junk);
    EXPECT_EQ(stored_history_size("bob"), 0u);

    as("bob");
    const std::string bob_path = offline_channel_path(compact_fingerprint(bob), alice);
    ASSERT_TRUE(write_file_atomic(bob_path, junk));
    as("bob");
    const OfflinePollResult polled =
        run<OfflinePollResult>([&]() { return offline_poll(relay->address()); });
    ASSERT_EQ(polled.errors.size(), 1u) << "said once";
    EXPECT_NE(polled.errors[0].find(bob_path + " cannot be opened"), std::string::npos) << polled.errors[0];
    EXPECT_EQ(file_bytes(bob_path), junk);
    as("bob");
    EXPECT_FALSE(fs::exists(poll_epoch_path())) << "a failed poll does not move on";

    EXPECT_EQ(relay->pulls + relay->deposits + relay->peeks, 0u);
}

TEST_F(OfflineTest, FailedChannelWriteIsAnError) {
    as("alice");
    const std::string fp = compact_fingerprint(alice);
    const std::string path = offline_channel_path(fp, bob);
    fs::create_directories(path + "/x");  // rename() cannot replace a non-empty directory
    EXPECT_EQ(error_of([&] { save_offline_channel(lock_profile_blocking(), fresh_offline_channel(root, alice, bob), fp, bob); }),
              "cannot write offline channel file " + path + ": Is a directory (os error 21)");
}

// A send whose channel file cannot be written fails, and its envelope never
// reaches the relay: a message must not go out with a state that was lost.
TEST_F(OfflineTest, SendFailsWhenTheChannelFileCannotBeWritten) {
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 256;  // below one sealed channel with an envelope in its outbox
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string error = error_of([&] { send("hi", true); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_NE(error.find("cannot write offline channel file"), std::string::npos) << error;
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_EQ(relay->deposits, 0u);
    EXPECT_EQ(stored_history_size("bob"), 0u);
}

// ---------------------------------------------------------------------------
// Sending and polling

// One pull serves the sends that follow: the bundles not used stay with the
// sender, each used once, and each later send makes only its pull (empty)
// and its deposit.
TEST_F(OfflineTest, ASendUsesOnePrekeyAndKeepsTheOthersForTheNextSends) {
    EXPECT_TRUE(poll().empty());  // bob publishes his prekeys
    const QueueId bob_prekeys = prekey_location(root, bob, current_hour());
    const std::vector<Bytes> published = peek(bob_prekeys);
    ASSERT_EQ(published.size(), kPrekeyBatch);

    const OfflineSendResult sent = send("hi");
    EXPECT_EQ(sent.delivered, 1u);
    EXPECT_TRUE(peek(bob_prekeys).empty()) << "taken, and none deposited back";
    const std::vector<Bytes> kept = alice_spares();
    ASSERT_EQ(kept.size(), kPrekeyBatch - 1);
    EXPECT_EQ(std::vector<Bytes>(published.begin() + 1, published.end()), kept) << "all but the one used, in order";
    EXPECT_EQ(alice_channel().outbox.size(), 0u);

    const size_t deposits = relay->deposits, pulls = relay->pulls, peeks = relay->peeks;
    EXPECT_EQ(send("again").delivered, 1u);
    EXPECT_EQ(relay->deposits, deposits + 1) << "the envelope only";
    EXPECT_EQ(relay->pulls, pulls) << "nothing taken";
    EXPECT_EQ(relay->peeks, peeks + 1) << "only a look, to see the relay answers";
    EXPECT_EQ(alice_spares(), std::vector<Bytes>(kept.begin() + 1, kept.end()));

    const auto got = poll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (PolledMessage{"alice", sent.id, "hi"}));
    EXPECT_EQ(got[1].text, "again");
    EXPECT_EQ(bob_prekey_secrets(), kPrekeyBatch - 2) << "each message used its own prekey";
    as("bob");
    EXPECT_EQ(load_history_view("alice").at(0).text, "hi");
    as("alice");
    EXPECT_TRUE(load_history_view("bob").at(0).from_me);
}

// A send that fails after choosing its bundle keeps it for the next one; an
// outage fails the send though a bundle is at hand, and leaves the spares as
// they were.
TEST_F(OfflineTest, AFailedSendKeepsItsBundleAndAnOutageFailsDespiteSpares) {
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(send("first").delivered, 1u);
    const std::vector<Bytes> kept = alice_spares();
    ASSERT_EQ(kept.size(), kPrekeyBatch - 1);

    EXPECT_TRUE(error_of([&] { send(std::string(70000, 'x')); }).starts_with("message too long"));
    EXPECT_EQ(alice_spares(), kept) << "the chosen bundle is back in front";

    as("alice");
    const Bytes file = file_bytes(prekey_spares_path(compact_fingerprint(alice), bob));
    const std::string address = relay->address();
    relay->stop();
    for (const bool force : {false, true})
        EXPECT_EQ(error_of([&] { send_to(address, "down", force); }),
                  "the relay at " + address + " is not answering: Connection refused (os error 111)")
            << force;
    as("alice");
    EXPECT_EQ(file_bytes(prekey_spares_path(compact_fingerprint(alice), bob)), file);
    EXPECT_EQ(stored_history_size("bob"), 1u);
}

// A poll and a send each make several requests over one endpoint (every
// hour's pull, the prekeys published; the prekey pull and the envelope): the
// relay's address is looked up once for each of them.
TEST_F(OfflineTest, ASendAndAPollEachLookTheRelayUpOnce) {
    as("bob");
    const RelayEndpoint bob_poll(relay->address(), std::nullopt, 0);
    EXPECT_TRUE(run<OfflinePollResult>([&]() { return offline_poll(bob_poll); }).messages.empty());
    EXPECT_EQ(relay->deposits.load(), kPrekeyBatch);
    EXPECT_GT(relay->peeks.load(), kPollLookbackHours) << "a first poll looks at every hour the relay keeps";
    EXPECT_EQ(relay->pulls.load(), 0u) << "nothing there, nothing taken";
    EXPECT_EQ(bob_poll.lookups(), 1u);

    as("alice");
    const size_t before = relay->deposits + relay->pulls;
    const RelayEndpoint alice_send(relay->address(), std::nullopt, 0);
    const OfflineSendResult sent = run<OfflineSendResult>([&]() {
        return send_offline_message(alice_send, "bob", kOfflineKindText, test::seq(0x61, 3), false);
    });
    EXPECT_EQ(sent.delivered, 1u);
    EXPECT_EQ(relay->deposits + relay->pulls - before, 2u) << "the prekey pull and the envelope";
    EXPECT_EQ(alice_send.lookups(), 1u);
    EXPECT_EQ(poll().at(0).text, "abc");
}

TEST_F(OfflineTest, WithoutAPrekeyOnlyAForcedSendGoes) {
    const std::string error = error_of([&] { send("hi"); });
    EXPECT_EQ(error, "no_prekey: 'bob' must come online to publish prekeys (or send with reduced security)");
    as("alice");
    EXPECT_FALSE(fs::exists(offline_channel_path(compact_fingerprint(alice), bob))) << "nothing changed";
    EXPECT_EQ(relay->deposits, 0u);

    EXPECT_EQ(send("forced", true).delivered, 1u);
    const auto got = poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "forced");
}

TEST_F(OfflineTest, OverLongMessageIsRefusedBeforeAnythingChanges) {
    const std::string error = error_of([&] { send(std::string(70000, 'x'), true); });
    EXPECT_TRUE(error.starts_with("message too long to send offline: 70000 bytes, at most ")) << error;
    as("alice");
    EXPECT_FALSE(fs::exists(offline_channel_path(compact_fingerprint(alice), bob)));
    EXPECT_EQ(relay->deposits, 0u);
    EXPECT_EQ(stored_history_size("bob"), 0u);
    // A text just within the room named goes through whole (the next id
    // may be a digit longer).
    const size_t room = std::stoul(error.substr(error.find("at most ") + 8)) - 2;
    EXPECT_EQ(send(std::string(room, 'y'), true).delivered, 1u);
    EXPECT_EQ(poll().at(0).text, std::string(room, 'y'));
}

// A relay that does not take a deposit delivers nothing: the envelope waits
// in the outbox and goes with the next send that gets through.
TEST_F(OfflineTest, DepositsNotTakenAreNotCountedAndTheOutboxKeepsThem) {
    relay->deposits_to_take = 0;
    EXPECT_EQ(send("first", true).delivered, 0u);
    EXPECT_EQ(alice_channel().outbox.size(), 1u);
    as("alice");
    EXPECT_EQ(load_history_view("bob").size(), 1u) << "committed, so recorded";

    relay->deposits_to_take = SIZE_MAX;
    EXPECT_EQ(send("second", true).delivered, 2u);
    EXPECT_EQ(alice_channel().outbox.size(), 0u);
    const auto got = poll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "first");
    EXPECT_EQ(got[1].text, "second");
}

// Message n + 1 never lands before n: the first deposit the relay does not
// take ends the delivery, and the next one delivers all in order.
TEST_F(OfflineTest, DeliveryStopsAtTheFirstDepositNotTaken) {
    relay->deposits_to_take = 0;
    for (const char* t : {"one", "two", "three"}) EXPECT_EQ(send(t, true).delivered, 0u);
    relay->deposits_to_take = SIZE_MAX;
    relay->deposits_to_drop = 1;
    const size_t before = relay->deposits;
    as("alice");
    EXPECT_TRUE(run<OfflinePollResult>([&]() { return offline_poll(relay->address()); }).messages.empty());
    EXPECT_EQ(relay->deposits - before, kPrekeyBatch) << "only alice's prekeys went";
    EXPECT_EQ(alice_channel().outbox.size(), 3u);
    EXPECT_EQ(send("four", true).delivered, 4u);
    const auto got = poll();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "one");
    EXPECT_EQ(got[3].text, "four");
}

TEST_F(OfflineTest, APollDeliversTheOutboxTheRelayDidNotTake) {
    relay->deposits_to_take = 0;
    EXPECT_EQ(send("not taken", true).delivered, 0u);
    relay->deposits_to_take = SIZE_MAX;
    as("alice");
    EXPECT_TRUE(run<OfflinePollResult>([&]() { return offline_poll(relay->address()); }).messages.empty());
    EXPECT_EQ(alice_channel().outbox.size(), 0u);
    EXPECT_EQ(poll().at(0).text, "not taken");
}

// An outage is not a contact without prekeys: with or without force the
// send fails naming the relay, and nothing changed.
TEST_F(OfflineTest, ARelayThatIsDownFailsTheSendWhateverTheForce) {
    EXPECT_TRUE(poll().empty());  // bob's prekeys, then the relay goes
    const std::string address = relay->address();
    relay->stop();
    for (const bool force : {false, true}) {
        EXPECT_EQ(error_of([&] { send_to(address, "hi", force); }),
                  "the relay at " + address + " is not answering: Connection refused (os error 111)")
            << force;
    }
    as("alice");
    EXPECT_FALSE(fs::exists(offline_channel_path(compact_fingerprint(alice), bob)));
    EXPECT_EQ(stored_history_size("bob"), 0u);
}

// A relay that refuses the prekey pull (here: our proof of work is too
// small) is an outage too; one that answers with nothing is a contact
// without prekeys.
TEST_F(OfflineTest, ARefusedPrekeyPullIsARelayErrorAnEmptyOneIsNoPrekey) {
    test::LoopbackRelay strict(10, dir() + "/strict.bin");
    const std::string error = error_of([&] { send_to(strict.address(), "hi", true); });
    EXPECT_TRUE(error.starts_with("relay " + strict.address() + ": relay rejected the request: ")) << error;
    EXPECT_EQ(strict.deposits, 0u);
    EXPECT_EQ(error_of([&] { send("hi"); }).substr(0, 9), "no_prekey");
    EXPECT_EQ(send("hi", true).delivered, 1u);
}

// A Blobs reply carries at most one frame's worth: the poll pulls again
// while the relay had more, and every message arrives, in order.
TEST_F(OfflineTest, PollCollectsEverythingWhenRepliesAreCapped) {
    const std::vector<std::string> texts = {std::string(40000, 'a'), std::string(40000, 'b'),
                                            std::string(40000, 'c')};
    for (const auto& t : texts) EXPECT_EQ(send(t, true).delivered, 1u);
    const size_t pulls_before = relay->pulls;
    const auto got = poll();
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i].text, texts[i]);
    EXPECT_GE(relay->pulls - pulls_before, texts.size()) << "one envelope per reply";
    EXPECT_TRUE(poll().empty());
}

// A spool without room for one more look and take asks the relay nothing:
// what a take removed must fit in the file, or it would be lost. What the
// spool holds is read, the poll says more waits, and the next one takes it.
TEST_F(OfflineTest, ASpoolWithoutRoomForAPullLeavesTheMailboxForTheNextPoll) {
    ASSERT_EQ(send("waits its turn", true).delivered, 1u);
    as("bob");
    std::vector<SpoolEntry> junk;
    // One entry too many for a look and a take of full replies.
    for (size_t i = 0; i < kMaxSpoolEntries - 2 * kMaxSpooledPerReply + 1; ++i) {
        SpoolEntry e;
        e.seq = 1'000'000 + i;  // no envelope of alice's: dropped when opened
        e.time = unix_now();
        e.envelope = Bytes(kEnvelopeSeqSize, 0);
        store_be64(e.envelope.data(), e.seq);
        junk.push_back(std::move(e));
    }
    save_offline_spool(lock_profile_blocking(), junk, compact_fingerprint(bob), alice);
    const QueueId mailbox = offline_mailbox_location(root, alice, current_hour());
    as("bob");
    const OfflinePollResult first = run<OfflinePollResult>([&]() { return offline_poll(relay->address()); });
    EXPECT_TRUE(first.messages.empty());
    EXPECT_EQ(first.notices, std::vector<std::string>{"more messages from 'alice' wait at the relay: poll again"});
    EXPECT_EQ(peek(mailbox).size(), 1u) << "the envelope stays at the relay";
    const auto second = poll();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].text, "waits its turn");
    EXPECT_TRUE(poll().empty());
}

TEST_F(OfflineTest, APeerTextNeverReadsAsAMediaMarker) {
    ASSERT_TRUE(store_media("abc", "image/png", Bytes{1}));
    send("\x02" "abc\x02image/png", true);
    const auto got = poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "\xEF\xBF\xBD" "abc\x02image/png");
}

// The media road: chunks at their locators, the descriptor as a message of
// kind 'm', and the poll that fetches, decrypts, stores and records it.
TEST_F(OfflineTest, MediaIsFetchedStoredAndRecordedUnderALocalId) {
    const struct {
        const char* name;
        bool deposit_chunks;
        bool file_exists;  // a file already under the message id's name
    } cases[] = {
        {"plain", true, false},
        {"id already taken", true, true},
        {"chunks missing", false, false},
    };
    for (const auto& c : cases) {
        const Bytes data = test::seq(static_cast<uint8_t>(&c - cases), kMediaChunkSize + 100);  // two chunks
        auto plan = media_encrypt(data, "image/png", unix_now() + 3600);
        ASSERT_TRUE(plan);
        if (c.deposit_chunks) {
            for (uint32_t i = 0; i < plan->chunks.size(); ++i)
                run<bool>([&]() -> asio::awaitable<bool> {
                    co_await deposit_blob(RelayEndpoint{relay->address(), std::nullopt, 0},
                                          media_chunk_locator(plan->descriptor.media_id, i), plan->chunks[i]);
                    co_return true;
                });
        }
        const SecretBytes descriptor = media_descriptor_to_bytes(plan->descriptor);
        as("alice");
        const OfflineSendResult sent = run<OfflineSendResult>([&]() {
            return send_offline_message(relay_endpoint_from_env(relay->address()), "bob", kOfflineKindMedia,
                                        descriptor.get(), true);
        });
        as("bob");
        const Bytes taken = test::seq(0xee, 3);
        if (c.file_exists) {
            ASSERT_TRUE(write_file_atomic(media_path(sent.id), taken));
        }

        const auto got = poll();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].id, sent.id);
        as("bob");
        if (!c.deposit_chunks) {
            EXPECT_EQ(got[0].text, kMediaNotFetchedText) << c.name;
            continue;
        }
        const std::string local = c.file_exists ? sent.id + "~2" : sent.id;
        EXPECT_EQ(got[0].text, media_marker(local, "image/png")) << c.name;
        EXPECT_EQ(load_history_view("alice").back().text, got[0].text);
        const auto stored = load_media(local);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->data, data);
        if (c.file_exists) {
            EXPECT_EQ(file_bytes(media_path(sent.id)), taken);
        }
        // Peeked, not pulled: the chunks stay on the relay.
        EXPECT_EQ(peek(media_chunk_locator(plan->descriptor.media_id, 0)).size(), 1u);
    }
}

// ---------------------------------------------------------------------------
// Nothing lost, nothing hidden

// A message that never arrives (here: deposited at another relay) leaves
// every later one unreadable: said once, kept, and opened once it comes.
TEST_F(OfflineTest, MessagesAfterAMissingPrekeyMessageAreReportedOnceAndOpenWhenItComes) {
    test::LoopbackRelay other(0, dir() + "/other.bin");
    EXPECT_TRUE(poll_at(other.address()).empty());  // bob's prekeys there
    EXPECT_EQ(send_to(other.address(), "m1", false).delivered, 1u);
    for (const char* t : {"m2", "m3", "m4"}) EXPECT_EQ(send(t, true).delivered, 1u);

    as("bob");
    auto first = run<OfflinePollResult>([&]() { return offline_poll(relay->address()); });
    EXPECT_TRUE(first.messages.empty());
    ASSERT_EQ(first.notices.size(), 1u);
    EXPECT_EQ(first.notices[0],
              "3 message(s) from 'alice' cannot be read yet: a message needed to read them has not arrived; if it "
              "never does, remove the contact and add them again with a new invite");
    as("bob");
    EXPECT_TRUE(run<OfflinePollResult>([&]() { return offline_poll(relay->address()); }).notices.empty())
        << "said once";
    as("bob");
    EXPECT_EQ(load_offline_spool(compact_fingerprint(bob), alice).size(), 3u);

    const auto got = poll_at(other.address());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "m1");
    EXPECT_EQ(got[3].text, "m4");
    as("bob");
    EXPECT_EQ(load_history_view("alice").size(), 4u);
    EXPECT_TRUE(load_offline_spool(compact_fingerprint(bob), alice).empty());
    EXPECT_FALSE(fs::exists(offline_spool_path(compact_fingerprint(bob), alice))) << "an empty spool is no file";
}

// A late plain message opens in a later poll: the keys the chain passed
// over are kept beside the channel file.
TEST_F(OfflineTest, ALateMessageOpensInALaterPoll) {
    test::LoopbackRelay other(0, dir() + "/other.bin");
    EXPECT_EQ(send_to(other.address(), "early", true).delivered, 1u);
    EXPECT_EQ(send("middle", true).delivered, 1u);
    EXPECT_EQ(send("last", true).delivered, 1u);
    auto got = poll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "middle");
    as("bob");
    EXPECT_TRUE(fs::exists(skipped_keys_path(compact_fingerprint(bob), alice)));
    got = poll_at(other.address());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "early");
    as("bob");
    EXPECT_FALSE(fs::exists(skipped_keys_path(compact_fingerprint(bob), alice))) << "its key is used up";
    EXPECT_TRUE(poll_at(other.address()).empty());
}

// A gap of plain messages before a prekey message heals: the prekey message
// and everything after it open at once, the gap when it comes.
TEST_F(OfflineTest, AGapBeforeAPrekeyMessageHeals) {
    test::LoopbackRelay other(0, dir() + "/other.bin");
    EXPECT_TRUE(poll().empty());  // bob's prekeys on the main relay
    EXPECT_EQ(send_to(other.address(), "gap", true).delivered, 1u);
    EXPECT_EQ(send("with a prekey").delivered, 1u);
    EXPECT_EQ(send("after it", true).delivered, 1u);
    auto got = poll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "with a prekey");
    EXPECT_EQ(got[1].text, "after it");
    got = poll_at(other.address());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "gap");
}

// A copy of an envelope that was delivered again (a deposit whose reply got
// lost) is dropped without a word.
TEST_F(OfflineTest, DuplicateEnvelopesAreDroppedQuietly) {
    EXPECT_EQ(send("once", true).delivered, 1u);
    const QueueId mailbox = offline_mailbox_location(root, alice, current_hour());
    const Bytes envelope = peek(mailbox).at(0);
    run<bool>([&]() -> asio::awaitable<bool> {
        co_await deposit_blob(RelayEndpoint{relay->address(), std::nullopt, 0}, mailbox, envelope);
        co_return true;
    });
    as("bob");
    const auto result = run<OfflinePollResult>([&]() { return offline_poll(relay->address()); });
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_TRUE(result.notices.empty());
    as("bob");
    EXPECT_TRUE(load_offline_spool(compact_fingerprint(bob), alice).empty());
}

// What a stopped poll left in the spool (here written by hand: envelopes
// pulled, not opened) is opened and recorded by the next poll, merged in
// sequence order with what it pulls.
TEST_F(OfflineTest, ThePollFinishesWhatTheSpoolHolds) {
    for (const char* t : {"one", "two", "three"}) EXPECT_EQ(send(t, true).delivered, 1u);
    const QueueId mailbox = offline_mailbox_location(root, alice, current_hour());
    std::vector<Bytes> pulled = run<std::vector<Bytes>>([&]() {
        return pull_blobs(RelayEndpoint{relay->address(), std::nullopt, 0}, mailbox);
    });
    ASSERT_EQ(pulled.size(), 3u);
    // The relay hands back "two" again later, as if pulled once more.
    run<bool>([&]() -> asio::awaitable<bool> {
        co_await deposit_blob(RelayEndpoint{relay->address(), std::nullopt, 0}, mailbox, pulled[1]);
        co_return true;
    });
    std::vector<SpoolEntry> spool;
    for (size_t i : {2u, 0u}) {
        SpoolEntry e;
        e.seq = load_be64(pulled[i].data());
        e.envelope = pulled[i];
        spool.push_back(std::move(e));
    }
    as("bob");
    save_offline_spool(lock_profile_blocking(), spool, compact_fingerprint(bob), alice);
    const auto got = poll();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "one");
    EXPECT_EQ(got[1].text, "two");
    EXPECT_EQ(got[2].text, "three");
    EXPECT_TRUE(poll().empty());
}

// A send stopped between its commit and its history is recorded by the
// next use of the channel, once; a journal entry never committed is not.
TEST_F(OfflineTest, TheSentJournalIsSettledOnce) {
    EXPECT_EQ(send("first", true).delivered, 1u);
    as("alice");
    const std::string fp = compact_fingerprint(alice);
    std::vector<SpoolEntry> journal;
    for (const auto& [n, text] : std::vector<std::pair<uint64_t, std::string>>{{0, "first"}, {1, "never sent"}}) {
        SpoolEntry e;
        e.kind = SpoolKind::Opened;
        e.seq = n;
        e.time = 1234 + n;
        e.plaintext = SecretBytes(Bytes(text.begin(), text.end()));
        journal.push_back(std::move(e));
    }
    save_sent_journal(lock_profile_blocking(), journal, fp, bob);
    EXPECT_EQ(send("second", true).delivered, 1u);
    as("alice");
    const auto view = load_history_view("bob");
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view[0].text, "first");
    EXPECT_EQ(view[1].text, "first");  // the journal's, timed 1234
    EXPECT_EQ(view[1].ts, 1234u);
    EXPECT_EQ(view[2].text, "second");
    EXPECT_FALSE(fs::exists(sent_journal_path(fp, bob)));
}

// A prekey secret outlives its expiry by 14 days: a message sealed to it an
// hour after it was published waits at the relay past the prekey's expiry
// and still opens. The relay here runs in this process, on the same clock.
TEST_F(OfflineTest, APrekeyPastItsExpiryStillOpensWhatWasSealedToIt) {
    const test::EnvGuard restore("VELMORA_TEST_CLOCK_OFFSET", nullptr);
    const uint64_t real = unix_now();
    const int64_t base = static_cast<int64_t>(real / 3600 * 3600 + 600) - static_cast<int64_t>(real);
    auto set_clock = [&](int64_t seconds_after_base) {
        ::setenv("VELMORA_TEST_CLOCK_OFFSET", std::to_string(base + seconds_after_base).c_str(), 1);
    };
    set_clock(0);
    EXPECT_TRUE(poll().empty());  // prekeys published now, expiring in 14 days
    set_clock(3600);
    EXPECT_EQ(send("sealed an hour later").delivered, 1u);
    set_clock(static_cast<int64_t>(kPrekeyLifetime) + 1800);  // the prekey expired 30 minutes ago
    as("bob");
    const auto result = run<OfflinePollResult>([&]() { return offline_poll(relay->address()); });
    EXPECT_TRUE(result.notices.empty());
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].text, "sealed an hour later");
}

// ---------------------------------------------------------------------------
// Prekeys at hand while the receiver polls

// A clock the test moves: whole hours from a point 10 minutes into an hour.
class HourClock {
public:
    HourClock() {
        ::unsetenv("VELMORA_TEST_CLOCK_OFFSET");
        const uint64_t real = unix_now();
        base_ = static_cast<int64_t>(real / 3600 * 3600 + 600) - static_cast<int64_t>(real);
        set(0);
    }
    void set(int64_t hours) { set_seconds(hours * 3600); }
    void set_seconds(int64_t seconds) {
        ::setenv("VELMORA_TEST_CLOCK_OFFSET", std::to_string(base_ + seconds).c_str(), 1);
    }

private:
    test::EnvGuard restore_{"VELMORA_TEST_CLOCK_OFFSET", nullptr};
    int64_t base_ = 0;
};

// Spares-file entries for `blobs`, pulled now; with `spare`, in that state
// and found at that hour (a file written before entries said so has none).
std::vector<SpoolEntry> pulled_entries(const std::vector<Bytes>& blobs,
                                       std::optional<std::pair<SpareState, uint64_t>> spare = std::nullopt) {
    std::vector<SpoolEntry> entries;
    for (const Bytes& blob : blobs) {
        SpoolEntry e;
        e.kind = SpoolKind::Pulled;
        e.time = unix_now();
        e.envelope = blob;
        if (spare) set_spare(e, spare->first, spare->second);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<Bytes> sorted(std::vector<Bytes> blobs) {
    std::sort(blobs.begin(), blobs.end());
    return blobs;
}

// Everything at bob's prekey location of `hour`, taken as a send stopped
// after its pull takes it: gone from the relay, handed to nobody.
std::vector<Bytes> take_all(const std::string& address, const QueueId& location) {
    return run<std::vector<Bytes>>([&]() { return pull_blobs(RelayEndpoint{address, std::nullopt, 0}, location); });
}

TEST_F(OfflineTest, AContactFindsAPrekeyHoursAfterTheLastPublishWhileTheReceiverPolls) {
    HourClock clock;
    EXPECT_TRUE(poll().empty());  // bob publishes at hour T0
    const uint64_t t0 = current_hour();
    const std::vector<Bytes> first = peek(prekey_location(root, bob, t0));
    ASSERT_EQ(first.size(), kPrekeyBatch);

    // Polls within the hour publish nothing more.
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(peek(prekey_location(root, bob, t0)).size(), kPrekeyBatch);

    clock.set(3);
    EXPECT_TRUE(poll().empty());
    // What was left at T0 came back and its secrets went; nothing was moved,
    // the batch of this hour is new.
    EXPECT_TRUE(peek(prekey_location(root, bob, t0)).empty());
    const std::vector<Bytes> fresh = peek(prekey_location(root, bob, t0 + 3));
    ASSERT_EQ(fresh.size(), kPrekeyBatch);
    for (const Bytes& blob : fresh) EXPECT_EQ(std::find(first.begin(), first.end(), blob), first.end());
    as("bob");
    EXPECT_EQ(load_offline_channel(root, bob, alice, compact_fingerprint(bob)).prekeys.size(), kPrekeyBatch);

    const OfflineSendResult sent = send("three hours on");
    EXPECT_EQ(sent.delivered, 1u);
    const auto got = poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "three hours on");
    as("bob");
    EXPECT_EQ(load_offline_channel(root, bob, alice, compact_fingerprint(bob)).prekeys.size(), kPrekeyBatch - 1)
        << "the secret used is gone, the others stay for the bundles still out";
}

// A send stopped after its pull took every bundle: the receiver's next hour
// publishes again though it still holds the secrets of the lost ones, and a
// bundle a sender put back an hour late is taken back too.
TEST_F(OfflineTest, PrekeysComeBackAfterASendStoppedAfterItsPull) {
    HourClock clock;
    EXPECT_TRUE(poll().empty());
    const uint64_t t0 = current_hour();
    std::vector<Bytes> taken = take_all(relay->address(), prekey_location(root, bob, t0));
    ASSERT_EQ(taken.size(), kPrekeyBatch);
    EXPECT_EQ(error_of([&] { send("lost pull"); }).substr(0, 9), "no_prekey");

    clock.set(1);
    // A spare put back where it was found, after bob's first poll of hour 1
    // is the one that will see it only an hour later.
    EXPECT_TRUE(poll().empty());
    run<bool>([&]() -> asio::awaitable<bool> {
        co_await deposit_blob(RelayEndpoint{relay->address(), std::nullopt, 0}, prekey_location(root, bob, t0),
                              taken.back());
        co_return true;
    });
    EXPECT_EQ(send("after the lost pull").delivered, 1u);
    auto got = poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "after the lost pull");

    clock.set(2);
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(peek(prekey_location(root, bob, t0)).empty()) << "the spare put back was swept";
    as("bob");
    // Of the 10 taken at T0 the spare came back and went; alice keeps the 9
    // left of hour 1 for her next sends; 9 lost, 9 kept and 10 fresh stay.
    EXPECT_EQ(load_offline_channel(root, bob, alice, compact_fingerprint(bob)).prekeys.size(), 3 * kPrekeyBatch - 2);
    EXPECT_EQ(alice_spares().size(), kPrekeyBatch - 1);
}

// While a sender has spares, a new batch stays on the relay and the
// receiver's next hour takes it back; a pull that brings more than the
// spares hold puts the rest back, after the message, for the receiver to take
// back too. Either way no secret waits for a bundle nobody holds.
TEST_F(OfflineTest, BundlesNoSenderKeepsGoBackToTheReceiver) {
    HourClock clock;
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(send("hour 0").delivered, 1u);
    ASSERT_EQ(alice_spares().size(), kPrekeyBatch - 1);
    clock.set(1);
    EXPECT_EQ(poll().size(), 1u);  // and another batch at hour 1
    const uint64_t t1 = current_hour();
    EXPECT_EQ(send("hour 1").delivered, 1u);
    EXPECT_EQ(alice_spares().size(), kPrekeyBatch - 2);
    // Left where it is; taken here to come back with the next batch.
    const std::vector<Bytes> hour1 = take_all(relay->address(), prekey_location(root, bob, t1));
    ASSERT_EQ(hour1.size(), kPrekeyBatch);

    // Alice's spares are lost; at hour 2 twenty bundles wait for her.
    as("alice");
    ASSERT_TRUE(remove_file_synced(prekey_spares_path(compact_fingerprint(alice), bob)));
    clock.set(2);
    EXPECT_EQ(poll().size(), 1u);
    const uint64_t t2 = current_hour();
    for (const Bytes& blob : hour1)
        run<bool>([&]() -> asio::awaitable<bool> {
            co_await deposit_blob(RelayEndpoint{relay->address(), std::nullopt, 0}, prekey_location(root, bob, t2),
                                  blob);
            co_return true;
        });
    ASSERT_EQ(peek(prekey_location(root, bob, t2)).size(), 2 * kPrekeyBatch);
    EXPECT_EQ(send("hour 2").delivered, 1u);
    EXPECT_EQ(alice_spares().size(), kMaxPrekeySpares);
    EXPECT_EQ(peek(prekey_location(root, bob, t2)).size(), 2 * kPrekeyBatch - 1 - kMaxPrekeySpares);

    clock.set(3);
    ASSERT_EQ(poll().size(), 1u);
    EXPECT_TRUE(peek(prekey_location(root, bob, t2)).empty()) << "taken back by bob";
    // The 8 alice lost, the 10 she keeps and 10 fresh.
    EXPECT_EQ(bob_prekey_secrets(), kPrekeyBatch - 2 + kMaxPrekeySpares + kPrekeyBatch);
}

// A burst to a contact who polls after every message: each poll that finds
// few secrets left publishes a batch, so no send of the hour is refused, and
// a poll publishes no more than that.
TEST_F(OfflineTest, ABurstToAReceiverWhoPollsAfterEachMessageIsNeverRefused) {
    HourClock clock;
    EXPECT_TRUE(poll().empty());
    const size_t bundles_before = relay->deposits;
    size_t refused = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string text = "burst " + std::to_string(i);
        try {
            EXPECT_EQ(send(text).delivered, 1u) << text;
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::NoPrekey) throw;
            ++refused;
            continue;
        }
        const auto got = poll();
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0].text, text);
    }
    EXPECT_EQ(refused, 0u);
    // 30 envelopes, and a batch each time the secrets fell to 3.
    EXPECT_EQ(relay->deposits - bundles_before, 30 + 3 * kPrekeyBatch);
}

// A kept bundle serves only while it was found at this hour's location or
// the last's. One kept longer goes back where it was found, unused, after
// the message, and the contact's next hourly poll takes it back.
TEST_F(OfflineTest, AKeptBundleOlderThanTheHourBeforeGoesBackUnused) {
    HourClock clock;
    EXPECT_TRUE(poll().empty());
    const uint64_t t0 = current_hour();
    EXPECT_EQ(send("hour 0").delivered, 1u);
    const std::vector<Bytes> kept = alice_spares();
    ASSERT_EQ(kept.size(), kPrekeyBatch - 1);

    clock.set(1);
    EXPECT_EQ(poll().size(), 1u);
    EXPECT_EQ(send("hour 1").delivered, 1u);
    EXPECT_EQ(alice_spares(), std::vector<Bytes>(kept.begin() + 1, kept.end())) << "found the hour before: used";
    EXPECT_EQ(poll().size(), 1u);

    clock.set(2);
    EXPECT_TRUE(poll().empty());
    const std::vector<Bytes> fresh = peek(prekey_location(root, bob, current_hour()));
    ASSERT_EQ(fresh.size(), kPrekeyBatch);
    EXPECT_EQ(send("hour 2").delivered, 1u);
    // Deposited side by side: in any order.
    EXPECT_EQ(sorted(peek(prekey_location(root, bob, t0))), sorted({kept.begin() + 1, kept.end()}))
        << "back where they were found, none used";
    EXPECT_EQ(alice_spares(), std::vector<Bytes>(fresh.begin() + 1, fresh.end()));
    const auto got = poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "hour 2");

    clock.set(3);
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(peek(prekey_location(root, bob, t0)).empty()) << "taken back by bob";
    // What alice keeps of hour 2, and hour 3's batch.
    EXPECT_EQ(bob_prekey_secrets(), 2 * kPrekeyBatch - 1);
}

// A spares file written before entries said where a bundle was found: each
// counts as found in the hour it was made, serves the hour after, and then
// goes back there.
TEST_F(OfflineTest, SparesKeptBeforeTheirHourWasRecordedServeAndGoBack) {
    HourClock clock;
    EXPECT_TRUE(poll().empty());
    const uint64_t t0 = current_hour();
    const std::vector<Bytes> batch = take_all(relay->address(), prekey_location(root, bob, t0));
    ASSERT_EQ(batch.size(), kPrekeyBatch);
    as("alice");
    save_prekey_spares(lock_profile_blocking(), pulled_entries(batch), compact_fingerprint(alice), bob);

    clock.set(1);
    EXPECT_EQ(send("kept before").delivered, 1u);
    EXPECT_EQ(alice_spares(), std::vector<Bytes>(batch.begin() + 1, batch.end()));
    clock.set(2);
    EXPECT_EQ(poll().size(), 1u);
    EXPECT_EQ(send("a fresh one").delivered, 1u);
    EXPECT_EQ(sorted(peek(prekey_location(root, bob, t0))), sorted({batch.begin() + 1, batch.end()}));
    EXPECT_EQ(poll().at(0).text, "a fresh one");
}

// What a send stopped between its look and its take left in the spares:
// bundles kept from the look, not confirmed by a take. The next send takes
// their location first. Those still there are confirmed and used once; those
// gone were taken by the stopped send itself, or by bob taking back the
// hour, and are kept only while bob cannot have done that yet.
TEST_F(OfflineTest, ALookLeftByAStoppedSendIsSettledByATake) {
    const struct {
        const char* name;
        bool still_there;     // the stopped send never took them
        int64_t at_seconds;   // the clock of the next send, from 10 minutes into the hour
        int64_t found_hours;  // the hour of the look, from the current one
        bool used;            // the next send uses one of them
    } cases[] = {
        {"still there", true, 0, 0, true},
        {"taken by the stopped send, early in the hour", false, 0, 0, true},
        {"gone, 11 minutes before the hour ends", false, 39 * 60, 0, true},
        {"gone, 9 minutes before the hour ends", false, 41 * 60, 0, false},
        {"gone, found the hour before", false, 0, -1, false},
        {"still there, found two hours before", true, 0, -2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HourClock clock;
        clock.set_seconds(c.found_hours * 3600);
        as("bob");
        fs::remove(offline_channel_path(compact_fingerprint(bob), alice));
        fs::remove(poll_epoch_path());
        EXPECT_TRUE(poll().empty());
        const uint64_t found = current_hour();
        const QueueId location = prekey_location(root, bob, found);
        const std::vector<Bytes> batch = c.still_there ? peek(location) : take_all(relay->address(), location);
        ASSERT_EQ(batch.size(), kPrekeyBatch);
        as("alice");
        save_prekey_spares(lock_profile_blocking(), pulled_entries(batch, std::pair{SpareState::Peeked, found}),
                           compact_fingerprint(alice), bob);

        clock.set_seconds(c.at_seconds);
        const size_t pulls = relay->pulls;
        const bool sent = [&] {
            try {
                return send(c.name).delivered == 1;
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::NoPrekey) << e.what();
                return false;
            }
        }();
        EXPECT_EQ(sent, c.used);
        if (c.found_hours >= -1) {
            EXPECT_GE(relay->pulls, pulls + 1) << "the location was taken";
            EXPECT_TRUE(peek(location).empty());
        }
        as("alice");
        for (const SpoolEntry& e : load_prekey_spares(compact_fingerprint(alice), bob))
            EXPECT_EQ(spare_state(e), SpareState::Taken);
        EXPECT_EQ(alice_spares().size(), c.used ? kPrekeyBatch - 1 : 0u);
        if (c.used) {
            const auto got = poll();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].text, c.name);
        }
        as("alice");
        fs::remove(prekey_spares_path(compact_fingerprint(alice), bob));
        fs::remove(offline_channel_path(compact_fingerprint(alice), bob));
    }
}

// A relay that hands out one bundle twice (or a file holding it twice)
// never makes two messages sealed to one prekey.
TEST_F(OfflineTest, ACopyOfABundleIsKeptOnce) {
    EXPECT_TRUE(poll().empty());
    const QueueId location = prekey_location(root, bob, current_hour());
    const std::vector<Bytes> batch = take_all(relay->address(), location);
    ASSERT_EQ(batch.size(), kPrekeyBatch);
    for (const Bytes& blob : batch)
        run<bool>([&]() -> asio::awaitable<bool> {
            for (int copy = 0; copy < 2; ++copy)
                co_await deposit_blob(RelayEndpoint{relay->address(), std::nullopt, 0}, location, blob);
            co_return true;
        });
    EXPECT_EQ(send("m0").delivered, 1u);
    std::vector<Bytes> kept = alice_spares();
    EXPECT_EQ(kept.size(), kPrekeyBatch - 1);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());
    EXPECT_EQ(std::find(kept.begin(), kept.end(), batch[0]), kept.end()) << "not the one used";
    EXPECT_TRUE(peek(location).empty()) << "copies are not put back";

    for (int i = 1; i < static_cast<int>(kPrekeyBatch); ++i) EXPECT_EQ(send("m" + std::to_string(i)).delivered, 1u);
    const auto got = poll();
    EXPECT_EQ(got.size(), kPrekeyBatch) << "each opens";
    EXPECT_EQ(bob_prekey_secrets(), 0u);
}

// Kept bundles that no longer open or have expired are dropped. An
// unreadable spares file is refused, named and left as it is: the bundles
// in it were taken from the relay, and passing over them would tell the
// user the contact has none.
TEST_F(OfflineTest, SparesThatCannotServeAreDropped) {
    HourClock clock;
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(send("first").delivered, 1u);
    ASSERT_EQ(alice_spares().size(), kPrekeyBatch - 1);
    as("alice");
    const std::string path = prekey_spares_path(compact_fingerprint(alice), bob);

    const Bytes damaged = test::seq(1, 300);
    ASSERT_TRUE(write_file_atomic(path, damaged));
    EXPECT_EQ(error_of([&] { send("refused"); }), "spare prekeys file " + path + " cannot be opened: " +
                                                       std::string(kDamagedStoreAdvice));
    EXPECT_EQ(file_bytes(path), damaged);
    fs::remove(path);

    clock.set(1);
    EXPECT_EQ(poll().size(), 1u);
    EXPECT_EQ(send("second").delivered, 1u);
    ASSERT_EQ(alice_spares().size(), kPrekeyBatch - 1);
    clock.set(24 * 14 + 1);  // past their expiry
    EXPECT_EQ(error_of([&] { send("expired"); }).substr(0, 9), "no_prekey");
    EXPECT_TRUE(alice_spares().empty());
}

// Secrets handed out and never used stay until they expire; publishing stops
// at the cap, so the channel file never grows past what it can hold.
TEST_F(OfflineTest, PublishingStopsAtTheCapOfTheSecretsStore) {
    HourClock clock;
    for (int64_t h = 0; h < 14; ++h) {
        clock.set(h);
        EXPECT_TRUE(poll().empty());
        (void)take_all(relay->address(), prekey_location(root, bob, current_hour()));
    }
    as("bob");
    EXPECT_EQ(load_offline_channel(root, bob, alice, compact_fingerprint(bob)).prekeys.size(), kMaxPrekeySecrets);
    clock.set(14);
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(peek(prekey_location(root, bob, current_hour())).empty());
    as("bob");
    EXPECT_EQ(load_offline_channel(root, bob, alice, compact_fingerprint(bob)).prekeys.size(), kMaxPrekeySecrets);
}

// ---------------------------------------------------------------------------
// The poll's hours

TEST(PollHours, StartHourRules) {
    const uint64_t e = 500'000;
    const struct {
        const char* name;
        std::optional<uint64_t> stored;
        uint64_t start;
    } cases[] = {
        {"first poll: the current hour only", std::nullopt, e},
        {"polled this hour: the hour before too", e, e - 1},
        {"a week ago: every hour since, and the one before", e - 168, e - 169},
        {"a month ago: the last 337 hours", e - 720, e - 336},
        {"exactly 14 days ago", e - 336, e - 336},
        {"14 days and an hour ago", e - 337, e - 336},
        {"an hour ahead: this hour", e + 1, e},
        {"clock set back further: nothing", e + 5, e + 4},
    };
    for (const auto& c : cases) EXPECT_EQ(poll_start_hour(c.stored, e), c.start) << c.name;
    EXPECT_EQ(poll_start_hour(uint64_t{0}, 100), 0u) << "early clocks do not wrap";
}

// Where a spare was found and what is left to do with it, in its seq; a
// file from before holds 0 there.
TEST(PrekeySpares, StateAndHourLiveInTheSeq) {
    SpoolEntry e;
    EXPECT_EQ(spare_state(e), SpareState::Taken);
    EXPECT_EQ(spare_hour(e), 0u);
    set_spare(e, SpareState::GoingBack, 493'000);
    EXPECT_EQ(e.seq, 0x0200'0000'0007'85C8u);
    EXPECT_EQ(spare_state(e), SpareState::GoingBack);
    EXPECT_EQ(spare_hour(e), 493'000u);
    e.seq = 0x0900'0000'0000'0001;
    EXPECT_EQ(spare_state(e), SpareState::Peeked) << "a state not known: confirmed before use";
}

// Which secrets senders may still take: made this hour or the last, not
// expired.
TEST(PrekeyStore, SecretsSendersMayTake) {
    const uint64_t hour = 500'000, now = hour * 3600 + 60;
    const Identity me = generate_identity();
    OfflineChannelState state;
    const auto made_at = [&](uint64_t t) { (void)prekeys_replenish(state.prekeys, me, 1, t + kPrekeyLifetime); };
    made_at(hour * 3600);            // this hour
    made_at((hour - 1) * 3600);      // the hour before
    made_at((hour - 2) * 3600 + 3599);  // two hours before: handed out or lost
    made_at(now - kPrekeyLifetime);  // expired now
    EXPECT_EQ(prekeys_senders_may_take(state, hour, now), 2u);
    EXPECT_EQ(prekey_hours_before(state, hour - 1, hour - 10, now), std::vector<uint64_t>{hour - 2});
    EXPECT_TRUE(prekeys_made_in_hour(state, hour));
    EXPECT_FALSE(prekeys_made_in_hour(state, hour + 1));
}

TEST_F(OfflineTest, PollEpochFileOnlyAbsentMeansAFirstPoll) {
    as("bob");
    const std::string path = poll_epoch_path();
    EXPECT_EQ(path, "velmora-bob-offline-pollepoch.bin");
    EXPECT_EQ(read_poll_epoch(), std::nullopt);
    write_poll_epoch(lock_profile_blocking(), 0x0102030405060708);
    EXPECT_EQ(file_bytes(path), test::hex("0102030405060708"));
    EXPECT_EQ(read_poll_epoch(), 0x0102030405060708u);

    for (const size_t size : {0, 7, 9}) {
        const Bytes damaged = test::seq(1, size);
        ASSERT_TRUE(write_file_atomic(path, damaged));
        EXPECT_EQ(error_of([] { (void)read_poll_epoch(); }),
                  "poll-epoch file " + path + " is damaged (" + std::to_string(size) +
                      " bytes, not 8); remove it to poll from the current hour on");
        // A poll fails the same way and leaves the file alone.
        EXPECT_FALSE(error_of([&] { poll(); }).empty());
        EXPECT_EQ(file_bytes(path), damaged);
    }
}

// The clock stands in the middle of an hour for the test, so no hour turns.
test::EnvGuard mid_hour_clock() {
    ::unsetenv("VELMORA_TEST_CLOCK_OFFSET");
    const uint64_t now = unix_now();
    const int64_t offset = static_cast<int64_t>(now / 3600 * 3600 + 1800) - static_cast<int64_t>(now);
    return test::EnvGuard("VELMORA_TEST_CLOCK_OFFSET", std::to_string(offset).c_str());
}

// How many hours a poll pulls for one contact, and what it stores after.
TEST_F(OfflineTest, PollPullsEveryHourFromTheOneBeforeTheLastPoll) {
    const test::EnvGuard clock = mid_hour_clock();
    // Mailbox peeks (an hour with nothing is not taken), then the pulls of
    // the first poll of an hour that take back the own prekeys: from the
    // hour before the stored one to the last.
    const struct {
        const char* name;
        std::optional<int64_t> stored;  // relative to the current hour
        size_t pulls;
    } cases[] = {
        {"a contact without a channel file: 14 days back", std::nullopt, 337},
        {"first poll with a channel: the current hour", std::nullopt, 1},
        {"polled this hour", 0, 2},
        {"a week later", -168, 170 + 169},
        {"a month later", -720, 337 + 336},
        {"clock set back", 5, 0},
    };
    for (const auto& c : cases) {
        const uint64_t e = current_hour();
        as("bob");
        fs::remove(poll_epoch_path());
        if (c.stored) write_poll_epoch(lock_profile_blocking(), e + *c.stored);
        const size_t before = relay->pulls + relay->peeks;
        EXPECT_TRUE(poll().empty());
        EXPECT_EQ(relay->pulls + relay->peeks - before, c.pulls) << c.name;
        as("bob");
        EXPECT_EQ(read_poll_epoch(), e) << c.name;
    }
}

// A pull cut short after its first reply is a failed pull: what came, and
// what was seen before the take that went unanswered, is kept and shown,
// the failure is said, the poll epoch stays, and the next poll finds the
// rest, each envelope once.
TEST_F(OfflineTest, APullCutShortIsAFailedPull) {
    const test::EnvGuard clock = mid_hour_clock();
    EXPECT_TRUE(poll().empty());  // bob's channel exists from here on
    for (char c : std::string("abc")) EXPECT_EQ(send(std::string(40000, c), true).delivered, 1u);
    as("bob");
    const uint64_t stored = current_hour() - 3;
    write_poll_epoch(lock_profile_blocking(), stored);
    // The prekey sweep of hours e-4 to e-1 takes 4 pulls; then mailbox
    // hours e-4 to e-1 show nothing, hour e shows and gives its first
    // envelope of three (one fits a reply), shows the second, and the relay
    // stops answering the take.
    relay->pulls_to_take = 4 + 1;
    as("bob");
    const OfflinePollResult cut = run<OfflinePollResult>([&]() { return offline_poll(relay->address()); });
    ASSERT_EQ(cut.messages.size(), 2u);
    EXPECT_EQ(cut.messages[0].text, std::string(40000, 'a'));
    EXPECT_EQ(cut.messages[1].text, std::string(40000, 'b'));
    ASSERT_EQ(cut.errors.size(), 1u);
    EXPECT_TRUE(cut.errors[0].starts_with("relay " + relay->address() + ": ")) << cut.errors[0];
    as("bob");
    EXPECT_EQ(read_poll_epoch(), stored) << "the epoch does not move past what is still queued";
    relay->pulls_to_take = SIZE_MAX;
    const auto got = poll();
    ASSERT_EQ(got.size(), 1u) << "the second, still queued, is not shown again";
    EXPECT_EQ(got[0].text, std::string(40000, 'c'));
    EXPECT_TRUE(poll().empty());
}

TEST_F(OfflineTest, AFailedPullLeavesThePollEpochAsItWas) {
    const std::string address = relay->address();
    relay->stop();
    as("bob");
    write_poll_epoch(lock_profile_blocking(), current_hour() - 3);
    const Bytes before = file_bytes(poll_epoch_path());
    as("bob");
    const OfflinePollResult polled = run<OfflinePollResult>([&]() { return offline_poll(address); });
    EXPECT_TRUE(polled.messages.empty());
    EXPECT_EQ(polled.errors, std::vector<std::string>{"the relay at " + address +
                                                      " is not answering: Connection refused (os error 111)"});
    EXPECT_EQ(file_bytes(poll_epoch_path()), before);
}

TEST(OfflineMessageParts, SplitAtTheFirstSeparator) {
    const struct {
        const char* name;
        Bytes plaintext;
        std::string id;
        uint8_t kind;
        Bytes body;
    } cases[] = {
        {"text", offline_message_plaintext("17-0", 't', as_bytes("hi")), "17-0", 't', test::B(as_bytes("hi"))},
        {"media, body with separators", offline_message_plaintext("1-2", 'm', test::hex("0101")), "1-2", 'm',
         test::hex("0101")},
        {"empty id and body", {0x01, 'x'}, "", 'x', {}},
        {"no separator", test::B(as_bytes("plain")), "", 't', test::B(as_bytes("plain"))},
        {"separator last", test::B(as_bytes("id\x01")), "", 't', test::B(as_bytes("id\x01"))},
        {"id not UTF-8", {0xff, 0x01, 't', 'z'}, "\xEF\xBF\xBD", 't', {'z'}},
    };
    for (const auto& c : cases) {
        const OfflineMessageParts parts = split_offline_message(c.plaintext);
        EXPECT_EQ(parts.id, c.id) << c.name;
        EXPECT_EQ(parts.kind, c.kind) << c.name;
        EXPECT_EQ(test::B(parts.body), c.body) << c.name;
    }
}

TEST(MessageIds, SecondsAndAProcessWideCounter) {
    const std::string a = next_offline_message_id(), b = next_offline_message_id();
    for (const std::string& id : {a, b})
        EXPECT_EQ(id.find_first_not_of("0123456789-"), std::string::npos) << id;
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.find('-') + 1)); };
    EXPECT_EQ(counter(b), counter(a) + 1);
}

// ---------------------------------------------------------------------------
// The contact lock

TEST(ContactLocks, OneContactAtATimeAndContactsInParallel) {
    const PublicKey x = test::filled(0x51), y = test::filled(0x52);
    EXPECT_EQ(contact_lock(x), contact_lock(x));
    EXPECT_NE(contact_lock(x), contact_lock(y));

    asio::io_context ioc(4);
    std::atomic<int> inside_x{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> y_entered{false}, x_saw_y{false};
    auto hold_x = [&]() -> asio::awaitable<void> {
        auto lock = contact_lock(x);
        auto held = co_await lock->acquire();
        if (++inside_x > 1) overlapped = true;
        asio::steady_timer t(co_await asio::this_coro::executor);
        // While x is held, a task for y gets its lock (bounded wait).
        for (int i = 0; i < 200 && !y_entered; ++i) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        if (y_entered) x_saw_y = true;
        --inside_x;
    };
    auto hold_y = [&]() -> asio::awaitable<void> {
        auto lock = contact_lock(y);
        auto held = co_await lock->acquire();
        y_entered = true;
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) done.push_back(asio::co_spawn(asio::make_strand(ioc), hold_x(), asio::use_future));
    done.push_back(asio::co_spawn(asio::make_strand(ioc), hold_y(), asio::use_future));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    for (auto& d : done) d.get();
    EXPECT_FALSE(overlapped) << "two tasks of one contact overlapped";
    EXPECT_TRUE(x_saw_y) << "a task of another contact waited";
}

}  // namespace
}  // namespace velmora
