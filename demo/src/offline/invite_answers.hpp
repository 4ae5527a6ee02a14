// The invites this profile answered, as the requester keeps them: each friend
// request exactly as first sent (so that a second try sends the same bytes and
// both sides end with one root), and what became of it. A creator completes
// one answer per invite; a requester learns from the invite's acceptance
// location whether that was its own, says so once when it was someone else's,
// and from then on refuses offline sends to that creator, whose pairwise root
// is then shared with no one.
//
// The store is a profile file of its own, sealed under the device key:
//   version (1), then per answer: token (32), creator identity (32), pairwise
//   root (32), transcript (2400), request blob (1244), sent-at (u64 Unix
//   seconds, 0 before the relay took it), state (u8), contact name (u16 length,
//   UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "invite.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

namespace asio = boost::asio;

inline constexpr std::string_view kInviteAnswersAtRestLabel = "velmora/invite-answers-at-rest/v1";
inline constexpr uint8_t kInviteAnswersVersion = 1;
// A friend request sealed for the relay: nonce, request, tag.
inline constexpr size_t kInviteRequestBlobSize = kInviteBlobOverhead + kInviteRequestSize;  // 1244
// After this long a request has left the relay (its default time-to-live):
// no acceptance can come for it any more, and polls stop asking.
inline constexpr uint64_t kInviteAnswerWatchSeconds = 1'209'600;

enum class InviteAnswerState : uint8_t {
    Unsent = 0,  // kept before the deposit; the relay has not acknowledged it yet
    Sent = 1,    // acknowledged; the creator is pinned; waiting for the acceptance
    Lost = 2,    // the creator completed someone else's answer; said once
};

struct InviteAnswer {
    InviteToken token{};
    PublicKey creator{};
    Secret<32> root;
    Bytes transcript;  // kInviteTranscriptSize
    Bytes blob;        // kInviteRequestBlobSize, the sealed request as first made
    uint64_t sent_at = 0;
    InviteAnswerState state = InviteAnswerState::Unsent;
    std::string name;  // the creator's contact name
};
using InviteAnswers = std::vector<InviteAnswer>;

// The answer to the invite `token`; answers.end() when there is none.
InviteAnswers::iterator find_invite_answer(InviteAnswers& answers, const InviteToken& token);

// The store plaintext, and its strict reader: absent for a wrong version, an
// unknown state, a name that is not UTF-8, or any byte short or left over.
SecretBytes encode_invite_answers(const InviteAnswers& answers);
[[nodiscard]] std::optional<InviteAnswers> decode_invite_answers(ByteView plaintext);

std::string invite_answers_path();
// Empty when there is no store; throws, naming the file, when it exists but
// cannot be read or opened.
InviteAnswers load_invite_answers();
// Replaces the store (synced); throws, naming the file, when it cannot.
void save_invite_answers(const ProfileLock& lock, const InviteAnswers& answers);

// "'<name>' accepted another answer to this invite — ask them for a new one",
// and when messages sent on the answer's root were marked never delivered,
// "; <n> message(s) you sent them were never delivered" after it.
std::string lost_invite_text(std::string_view name, size_t never_delivered = 0);

// Expired: the request has left the relay unanswered, and nothing can come
// for it any more.
enum class InviteOutcome : uint8_t { Waiting, Won, Lost, Expired };
// What the relay shows of the answer: Won when an acceptance at the invite's
// acceptance location is the creator's signature over this request's
// transcript; Lost only when one is the creator's signature over another
// request found at the request location (anything else there proves nothing:
// whoever holds the invite can put blobs there); Waiting otherwise. Throws the
// relay's errors.
asio::awaitable<InviteOutcome> read_invite_outcome(const RelayEndpoint& relay, const InviteAnswer& answer);

// Records an outcome under the creator's contact lock and the profile lock,
// re-reading the store first (nothing happens when the answer is gone or no
// longer waiting). Won or Expired: the answer leaves the store; Won moves a
// creator pinned with another root (a contact already) over to the answer's
// root (leave_old_root, which asks `relay`). Lost: the creator's contact
// drops the root it holds from this answer, its offline channel file goes,
// what was sent to it on that root is marked never delivered in the history,
// and the answer stays, marked lost. The text to show, once, when this call
// marked it lost.
asio::awaitable<std::optional<std::string>> settle_invite_answer(const RelayEndpoint& relay, InviteToken token,
                                                                 InviteOutcome outcome);

// A poll's look at every answer still waiting: the texts of those found lost
// now. Answers older than the watch period are dropped unasked; a relay that
// cannot be asked leaves an answer for the next poll.
asio::awaitable<std::vector<std::string>> check_invite_answers(RelayEndpoint relay);

// Throws the lost-invite text when `contact` holds the creator of a lost
// answer and still has no other root: an offline message to them would be
// sealed under a root no one else has. A store that cannot be read throws
// its error only for a contact without a root.
void require_invite_not_lost(const std::string& contact);

// Forgets every answer to invites of `creator` (the contact is removed).
void forget_invite_answers(const ProfileLock& lock, const PublicKey& creator);

}  // namespace velmora
