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

#include "bytes.hpp"
#include "crypto.hpp"

namespace velmora {

namespace asio = boost::asio;

// The invites store is sealed with the salted at-rest seal under this label.
// Stores written before that were encrypted with the device key itself, a zero
// nonce and this label as associated data; they are still read.
inline constexpr std::string_view kInvitesStoreLabel = "velmora/invites-at-rest/v1";
// Associated data of every blob exchanged through the relay for an invite.
inline constexpr std::string_view kInviteBlobAd = "velmora/invite-blob";
inline constexpr size_t kInviteBlobNonceSize = kAeadNonceSize;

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
std::string create_invite_hex();

// nonce (12 random bytes) || ChaCha20-Poly1305(plaintext) under the invite's
// seal key, associated data "velmora/invite-blob".
Bytes seal_invite_blob(Key32 seal_key, ByteView plaintext);

struct InviteRequestResult {
    std::string creator_fingerprint;
    std::string safety_emoji;
};
// Answers the invite in `invite_text` (hex, white space around it allowed):
// pins its creator under `name` with the new pairwise root, then deposits the
// sealed friend request at the invite's request location.
asio::awaitable<InviteRequestResult> invite_request(std::string relay, std::string invite_text, std::string name);

struct AcceptedInvite {
    std::string contact;  // the requester's fingerprint text
    std::string safety_emoji;
};
// What becomes of a request whose requester is already pinned, under its
// fingerprint text, with the very key and root the request gives. Requests
// stay on the relay until it drops them, so every run finds them again: the
// command, run by hand, completes them again; the browser page, which asks
// every few seconds, skips them, or each of its runs would deposit another
// acceptance, with its proof of work, for as long as the relay keeps the
// request.
enum class PinnedRequests : uint8_t { AcceptAgain, Skip };

// Completes every valid friend request waiting for any pending invite: pins
// each requester under its fingerprint text and deposits the acceptance.
asio::awaitable<std::vector<AcceptedInvite>> invite_accept_pending(
    std::string relay, PinnedRequests pinned = PinnedRequests::AcceptAgain);

}  // namespace velmora
