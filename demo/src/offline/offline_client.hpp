// Offline messaging through a relay: sending one message to a contact who
// need not be online, and the poll that collects what waits, delivers the
// outbox again and publishes fresh one-time prekeys. Each runs under the
// contact's lock from load to save of its channel, relay traffic included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bytes.hpp"
#include "offline_channel.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

namespace asio = boost::asio;

// A poll publishes a new batch when this many prekey secrets or fewer are left.
inline constexpr size_t kPrekeyLowWater = 3;
inline constexpr size_t kPrekeyBatch = 10;
inline constexpr uint64_t kPrekeyLifetime = 1'209'600;  // 14 days
// Undelivered envelopes that may wait in one outbox.
inline constexpr size_t kMaxWaitingEnvelopes = 256;

// An error whose text begins with this asks the caller to offer a send
// without a one-time prekey.
inline constexpr std::string_view kNoPrekeyPrefix = "no_prekey";
inline constexpr std::string_view kMediaNotFetchedText = "📷 photo (couldn’t be downloaded)";

struct OfflineSendResult {
    std::string id;          // the message id
    uint64_t delivered = 0;  // envelopes the relay accepted in this call, older ones included
};

// Deposits every envelope of the outbox not yet delivered, in outbox order,
// at `location`; each one the relay accepts leaves the outbox, one it refuses
// stays for the next send or poll. Returns how many the relay accepted.
asio::awaitable<uint64_t> deliver_outbox(OfflineChannelState& state, const RelayEndpoint& relay,
                                         const QueueId& location);

// Throws the send's own refusals, "unknown contact '…'" and "no pairwise
// root for '…' yet — connect once first", when `contact` cannot be sent to.
void require_offline_contact(const std::string& contact);

// Encrypts one message of the given kind ('t' text, 'm' media descriptor) to
// the contact, preferably mixing in one of the contact's one-time prekeys
// from the relay, keeps the envelope in the outbox and deposits every
// envelope still waiting. Without a usable prekey it fails with the
// no_prekey error unless `force` is set. Prekey bundles pulled but not used
// are deposited back where they were found. The body (a media descriptor
// holds its key) is wiped before the send ends.
asio::awaitable<OfflineSendResult> send_offline_message(std::string relay, std::string contact, uint8_t kind,
                                                        Bytes body, bool force);
// A text message, recorded in the contact's history once sent.
asio::awaitable<OfflineSendResult> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                           bool force);
// The command's body: sends and prints the outcome.
asio::awaitable<void> offline_send_body(std::string relay, std::string contact, std::string text, bool force);

struct PolledMessage {
    std::string contact;
    std::string id;    // the sender's message id, possibly empty
    std::string text;  // what was recorded in the history

    bool operator==(const PolledMessage&) const = default;
};

// For every contact with a pairwise root, in name order: delivers the outbox,
// publishes prekeys when few are left, pulls every hour since the last poll
// (at most 14 days back), decrypts, fetches media, records in the history.
// Returns the new messages in the order processed.
asio::awaitable<std::vector<PolledMessage>> offline_poll(std::string relay);
// The command's body: polls and prints the messages and a count.
asio::awaitable<void> offline_poll_body(std::string relay);

}  // namespace velmora
