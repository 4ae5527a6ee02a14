/*
 * Known-answer tests for deriving a queue secret from a passphrase, and from that secret an
 * epoch-indexed mailbox location and a box key. Fixed vectors pin queue_secret, mailbox_location
 * and mailbox_box_key one at a time. The last test chains them from the passphrase, so kSecret
 * must be what queue_secret gives for kPassphrase.
 */
#include "mailbox_keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"

namespace velmora {
namespace {

// Expected values were computed with an independent HMAC-SHA256.
const char* kPassphrase = "correct horse battery staple";
const char* kSecret = "22c080a054b7313066751ef2078556dac1e0bba931b293cc65dfa11181a99470";

TEST(MailboxKeys, QueueSecretKnownAnswers) {
    // Exact bytes: case, spacing and non-ASCII text are not normalised.
    const struct {
        std::string passphrase;
        const char* secret;
    } cases[] = {
        {kPassphrase, kSecret},
        {"", "fdb0242c86b6365f6d5116d4f0ca78929798e0ea86d5bdde6a1bed2e92f85359"},
        {"Correct horse battery staple", "05b73ba6ff29eced5460ab3f0e5d584a4123cf6f17d4c12178e05fe73ff28c60"},
        {"correct horse battery staple ", "60d5fa28caef4865e0813265c1e59a47b4fd1d21ed166177e4e657a99be96031"},
        {"p\xc3\xa4ssw\xc3\xb6rd", "4ebdee281772b314bd379197897c06949b2084ee57b0d150fe7677c9ab0c4567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passphrase);
        // as_bytes passes the passphrase bytes as they are; the Secret result is read through
        // span() for hex comparison.
        EXPECT_EQ(to_hex(queue_secret(as_bytes(c.passphrase)).span()), c.secret);
    }
}

TEST(MailboxKeys, LocationPerHourKnownAnswers) {
    // The 64 hex digits decode to the 32-byte secret that the chained test expects queue_secret to
    // produce.
    const auto secret = test::hex_array<32>(kSecret);
    // Adjacent epochs give unrelated locations, and UINT64_MAX checks the largest epoch.
    const struct {
        uint64_t epoch;
        const char* location;
    } cases[] = {
        {0, "3c6c416ea94be47169e7e8e0627257be646f1b92316336c98b1eb9b53b6f4b2e"},
        {472222, "51c44d1ab2f2e5850ed61950d783178caf9f78c244914ba8c16557b88f48f61e"},
        {472223, "3ea0b81ae76053bb8e898976216b1d3a1dc66552d6e2df22ba485dd37d464a63"},
        {UINT64_MAX, "b4555af6bc9ceb13641cc17f21eea2d9d69363351aa8507b35e4f26d71fd50fe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epoch);
        EXPECT_EQ(to_hex(mailbox_location(secret, c.epoch)), c.location);
    }
}

TEST(MailboxKeys, BoxKeyKnownAnswerAndIndependentOfHour) {
    const auto secret = test::hex_array<32>(kSecret);
    // mailbox_box_key takes no epoch, so the same key comes back for every location.
    EXPECT_EQ(to_hex(mailbox_box_key(secret).span()),
              "d0281e8f8bab8798f6c3b48979a23ea74f2a5d7f778b24988abfe256714cebe9");
    // Neither a location nor the queue secret itself doubles as the key.
    EXPECT_NE(mailbox_box_key(secret).array(), mailbox_location(secret, 0));
    EXPECT_NE(mailbox_box_key(secret).array(), secret);
}

TEST(MailboxKeys, DerivedFromThePassphraseEndToEnd) {
    // The expected hex repeats the per-step answers, which confirms that the derived secret equals
    // kSecret as the earlier tests use it.
    const auto s = queue_secret(as_bytes(kPassphrase));
    EXPECT_EQ(to_hex(mailbox_location(s.span(), 472223)),
              "3ea0b81ae76053bb8e898976216b1d3a1dc66552d6e2df22ba485dd37d464a63");
    EXPECT_EQ(to_hex(mailbox_box_key(s.span()).span()),
              "d0281e8f8bab8798f6c3b48979a23ea74f2a5d7f778b24988abfe256714cebe9");
}

}  // namespace
}  // namespace velmora
