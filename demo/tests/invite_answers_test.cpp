// The requester's store of answered invites: its bytes, its strict reader,
// its seal, a file that does not open; and the guard that keeps offline
// messages from going to a creator whose invite went to someone else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/profile_lock.hpp"
#include "offline/invite_answers.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

// Every field comes from fill, so answers with different fills differ everywhere: token is all
// fill, creator fill+1, root fill+2, the transcript and blob are sequences starting at fill and
// fill+3, and sent_at is the constant plus fill. For example, fill 1 gives sent_at
// 0x0102030405060709, the value the byte test below expects.
InviteAnswer answer(uint8_t fill, InviteAnswerState state, std::string name) {
    InviteAnswer a;
    a.token.fill(fill);
    a.creator.fill(static_cast<uint8_t>(fill + 1));
    a.root = Secret<32>(std::span<const uint8_t, 32>(test::filled<32>(static_cast<uint8_t>(fill + 2))));
    a.transcript = test::seq(fill, kInviteTranscriptSize);
    a.blob = test::seq(static_cast<uint8_t>(fill + 3), kInviteRequestBlobSize);
    a.sent_at = 0x0102030405060708ull + fill;
    a.state = state;
    a.name = std::move(name);
    return a;
}

void expect_same(const InviteAnswers& a, const InviteAnswers& b) {
    // The size is asserted first, so indexing b in the loop stays in range.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].token, b[i].token);
        EXPECT_EQ(a[i].creator, b[i].creator);
        EXPECT_EQ(a[i].root, b[i].root);
        EXPECT_EQ(a[i].transcript, b[i].transcript);
        EXPECT_EQ(a[i].blob, b[i].blob);
        EXPECT_EQ(a[i].sent_at, b[i].sent_at);
        EXPECT_EQ(a[i].state, b[i].state);
        EXPECT_EQ(a[i].name, b[i].name);
    }
}

// Summed sizes of the fields each answer carries before its name: three 32-byte keys, the
// transcript, the request blob, an 8-byte sent_at and a 1-byte state.
constexpr size_t kFixedPart = 32 + 32 + 32 + kInviteTranscriptSize + kInviteRequestBlobSize + 8 + 1;

TEST(InviteAnswers, BytesAreVersionThenFixedFieldsAndANameAndReadBack) {
    const InviteAnswers list = {answer(1, InviteAnswerState::Unsent, "alice"),
                                answer(9, InviteAnswerState::Lost, "Zoë"), answer(5, InviteAnswerState::Sent, "")};
    const SecretBytes encoded = encode_invite_answers(list);
    // One version byte, then each answer's fixed part plus a two-byte name length, then the names'
    // bytes: "alice" is 5 bytes, "Zoë" is 4 in UTF-8 (ë takes two) and the empty name is 0.
    ASSERT_EQ(encoded.get().size(), 1 + 3 * (kFixedPart + 2) + 5 + 4);
    EXPECT_EQ(encoded.get()[0], 1);
    // The first answer's tail: sent-at, state, then the name with its length.
    const Bytes tail(encoded.get().begin() + 1 + kFixedPart - 9, encoded.get().begin() + 1 + kFixedPart + 7);
    // The slice starts 9 bytes before the end of the first fixed part (8 for sent_at, 1 for state)
    // and runs 7 past it (2 length bytes, 5 letters); sent_at is big-endian and Unsent is byte 00.
    EXPECT_EQ(tail, test::hex("0102030405060709" "00" "0005" "616c696365"));
    const auto decoded = decode_invite_answers(encoded.get());
    ASSERT_TRUE(decoded);
    expect_same(*decoded, list);
    // A lone version byte is a valid store holding no answers, not an error.
    EXPECT_TRUE(decode_invite_answers(test::hex("01")).value().empty());
}

TEST(InviteAnswers, ReaderRefusesAnythingButAWholeStore) {
    const Bytes good = encode_invite_answers({answer(1, InviteAnswerState::Sent, "alice")}).get();
    // The state is the last byte of the first fixed part, which begins after the version byte.
    const size_t state_at = 1 + kFixedPart - 1;
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    Bytes bad_name = good;
    // The last byte is the final letter of "alice"; 0xFF never appears in well-formed UTF-8.
    bad_name.back() = 0xFF;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"version 0", with(0, 0)},
        {"version 2", with(0, 2)},
        {"state 3", with(state_at, 3)},
        {"state 255", with(state_at, 255)},
        {"name not UTF-8", bad_name},
        {"a byte left over", longer},
    };
    // Each damaged form fails as a whole; the reader never returns a partial list.
    for (const auto& c : cases) EXPECT_FALSE(decode_invite_answers(c.bytes)) << c.name;
    // Every proper prefix is refused except length 1, which is the version byte alone and so a
    // valid empty store; n = 0 is the empty input.
    for (size_t n = 0; n < good.size(); ++n) {
        if (n != 1) {
            EXPECT_FALSE(decode_invite_answers(ByteView(good).first(n))) << "cut at " << n;
        }
    }
}

class InviteAnswersProfile : public test::InTempDir {};

TEST_F(InviteAnswersProfile, StoreIsSealedAndAFileThatDoesNotOpenStopsItsUsers) {
    // With no file yet, loading gives an empty list rather than an error.
    EXPECT_TRUE(load_invite_answers().empty());
    const InviteAnswers list = {answer(3, InviteAnswerState::Sent, "bob")};
    save_invite_answers(lock_profile_blocking(), list);
    const Bytes file = read_file(invite_answers_path()).value();
    // The file opens under the device key with the store's at-rest label and holds exactly the
    // encoded bytes, so the seal wraps encode_invite_answers output unchanged.
    const auto opened = open_at_rest(device_key(), as_bytes(kInviteAnswersAtRestLabel), file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, encode_invite_answers(list).get());
    expect_same(load_invite_answers(), list);

    Bytes flipped = file;
    // One flipped bit in the middle must stop the seal from opening.
    flipped[file.size() / 2] ^= 0x01;
    ASSERT_TRUE(write_file_atomic(invite_answers_path(), flipped));
    const std::string damaged = "invite answers file " + invite_answers_path() +
                                " cannot be opened: damaged, or sealed under another device key; move it aside to "
                                "start afresh";
    // A store that will not open must throw rather than read as empty; the error names the path
    // and tells the user to move the file aside.
    try {
        (void)load_invite_answers();
        ADD_FAILURE() << "a damaged store was taken for an empty one";
    } catch (const Error& e) {
        EXPECT_EQ(error_chain_text(e), damaged);
    }
    // An offline send consults it only for a contact without a root, the
    // one contact a lost answer can leave behind: that send stops, naming
    // the file, rather than going out blind. A contact holding a root sends.
    (void)update_contacts([](ContactMap& map) {
        // bob gets only an identity key and no root, while dan holds a pairwise root.
        map["bob"].identity_key.fill(0x04);
        map["dan"].identity_key.fill(0x05);
        map["dan"].has_root = true;
        map["dan"].pairwise_root = Secret<32>(std::span<const uint8_t, 32>(test::filled<32>(0x06)));
        return true;
    });
    try {
        require_invite_not_lost("bob");
        ADD_FAILURE() << "a damaged store was taken for an empty one";
    } catch (const Error& e) {
        EXPECT_EQ(error_chain_text(e), damaged);
    }
    // Neither dan, who holds a root, nor a name that is no contact throws, even though the store
    // is damaged.
    EXPECT_NO_THROW(require_invite_not_lost("dan"));
    EXPECT_NO_THROW(require_invite_not_lost("nobody"));
    // Neither the loads nor the guard rewrote or removed the damaged file.
    EXPECT_EQ(read_file(invite_answers_path()).value(), flipped);
}

// Only a contact that holds a lost answer's creator without another root is
// refused; a root the creator shares (a live session, a later invite) lets
// messages go again.
TEST_F(InviteAnswersProfile, SendsAreRefusedOnlyWhileTheLostRootIsAllThereIs) {
    // Fills 7 and 20 give distinct creators (bytes 8 and 21) and roots (bytes 9 and 22); the lost
    // answer's root byte 9 reappears as a case below.
    const InviteAnswer lost = answer(7, InviteAnswerState::Lost, "alice");
    const InviteAnswer waiting = answer(20, InviteAnswerState::Sent, "carol");
    save_invite_answers(lock_profile_blocking(), {lost, waiting});
    auto pin = [](const std::string& name, const PublicKey& key, std::optional<uint8_t> root) {
        (void)update_contacts([&](ContactMap& map) {
            Contact c;
            c.identity_key = key;
            if (root) {
                c.has_root = true;
                c.pairwise_root = Secret<32>(std::span<const uint8_t, 32>(test::filled<32>(*root)));
            }
            // Assigning a fresh Contact replaces any earlier entry, so each call sets the root
            // anew rather than keeping one from the previous case.
            map[name] = c;
            return true;
        });
    };
    const std::string text = "'alice' accepted another answer to this invite — ask them for a new one";
    pin("alice", lost.creator, std::nullopt);
    pin("carol", waiting.creator, std::nullopt);
    // alice is pinned to the lost answer's creator each time: no root, or the lost answer's own
    // root (fill 7 + 2 = 9), is refused; any other root lets sends through.
    const struct {
        const char* what;
        std::optional<uint8_t> root;
        bool refused;
    } cases[] = {
        {"no root", std::nullopt, true},
        {"the lost root itself", 9, true},
        {"another root", 0x44, false},
    };
    for (const auto& c : cases) {
        pin("alice", lost.creator, c.root);
        bool refused = false;
        try {
            require_invite_not_lost("alice");
        } catch (const Error& e) {
            refused = true;
            EXPECT_EQ(std::string(e.what()), text) << c.what;
        }
        EXPECT_EQ(refused, c.refused) << c.what;
    }
    // Waiting, unknown, or a name that holds someone else: not refused.
    require_invite_not_lost("carol");
    // carol's answer is only Sent and "nobody" is no contact; alice, re-pinned to carol's creator,
    // no longer holds the lost creator, so all three pass.
    require_invite_not_lost("nobody");
    pin("alice", waiting.creator, std::nullopt);
    require_invite_not_lost("alice");

    // Answers are removed by creator key, which leaves only carol's.
    forget_invite_answers(lock_profile_blocking(), lost.creator);
    ASSERT_EQ(load_invite_answers().size(), 1u);
    EXPECT_EQ(load_invite_answers()[0].name, "carol");
}

}  // namespace
}  // namespace velmora
