// The invite commands: making an invite and keeping its secret in the
// profile's invites store, answering someone's invite with a friend request
// through a relay, and completing the requests that arrive for our invites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "crypto.hpp"
#include "invite.hpp"

namespace velmora {

namespace asio = boost::asio;

// The invites store is sealed with the salted at-rest seal under this label.
// Stores written before that were encrypted with the device key itself, a zero
// nonce and this label as associated data; they are still read.
inline constexpr std::string_view kInvitesStoreLabel = "velmora/invites-at-rest/v1";

// The pending invite secrets, in creation order.
using InviteRecords = std::vector<SecretBytes>;

// Store plaintext: each record as its length (u32) and its bytes.
SecretBytes encode_invite_records(const InviteRecords& records);
// Lenient: stops at the first record that does not fit, keeping those before
// it; up to 3 trailing bytes are ignored. Record lengths are not judged here.
InviteRecords decode_invite_records(ByteView plaintext);

// The store file for these records (salted seal, fresh salt per write).
Bytes seal_invites_store(Key32 device_key, const InviteRecords& records);
// Opens a store file in either form; absent when it opens in neither.
[[nodiscard]] std::optional<InviteRecords> open_invites_store(Key32 device_key, ByteView file);

// The profile's pending invites; empty when there is no store. Throws when
// the store exists but cannot be read or opened: its secrets may be the only
// way to complete invites already handed out.
InviteRecords load_invites();

// Makes an invite, appends its secret to the invites store and returns the
// invite as 2688 lowercase hex digits. Throws when the store cannot be
// opened or written: an invite whose secret is not kept can never be accepted.
std::string create_invite_hex(const ProfileLock& lock);
// The same under a profile lock of its own, for code outside any runtime.
std::string create_invite_hex();

// Takes the invite with this token out of the store (re-read first: another
// may have been made meanwhile). Throws when the store cannot be written.
void remove_invite(const ProfileLock& lock, std::span<const uint8_t, kInviteTokenSize> token);

struct InviteRequestResult {
    std::string contact;  // the name the creator is pinned under
    std::string creator_fingerprint;
    std::string safety_emoji;  // of the root that contact holds
};
// Answers the invite in `invite_text` (hex, white space around it allowed):
// keeps the sealed friend request, deposits it at the invite's request
// location and, once the relay has it, pins the creator (under the name that
// holds its key already, else `name`). A second run for the same invite sends
// the very same request again, unless the creator has decided meanwhile: an
// acceptance of someone else's answer fails with the lost-invite text. Refused
// before anything is kept or sent when `name` holds another identity.
asio::awaitable<InviteRequestResult> invite_request(std::string relay, std::string invite_text, std::string name);

struct AcceptedInvite {
    std::string contact;  // the requester's name: the one that holds its key, else its fingerprint text
    std::string safety_emoji;
};
// For every pending invite with requests waiting: completes the first valid
// one in the relay's order (pinned already or not), pins the requester,
// deposits the acceptance and takes the invite out of the store, so that no
// later request is ever completed. After a crash between the acceptance and
// the removal the next run completes the same request again.
struct AcceptedInvites {
    std::vector<AcceptedInvite> accepted;
    // Requests refused for a store of this profile that cannot be read, each
    // text once: the other invites went on. A relay that fails, or a write
    // that fails, is thrown instead and ends the run.
    std::vector<std::string> refused;
};
asio::awaitable<AcceptedInvites> invite_accept_pending(std::string relay);

}  // namespace velmora
