// Offline messaging through a relay: sending one message to a contact who
// need not be online, and the poll that collects what waits, delivers the
// outbox again and publishes fresh one-time prekeys. Both hold the
// contact's lock (offline/contact_lock.hpp, across processes) for the
// contact's relay traffic, so its deposits go in order, and take the
// profile lock only for the local steps between relay requests: never
// across one. Each time they take it again they re-read the identity, the
// pin and the file they change, and write nothing under a pin or identity
// that no longer stands. So the browser interface and commands may work on
// one profile at once, and local operations never wait on a relay.
//
// A send: the relay's prekeys are looked at, kept (under the profile lock)
// and taken; the envelope is sealed and committed to the outbox under the
// profile lock; the outbox is deposited without it; the delivery is marked
// under it again. A poll: each mailbox location is peeked and taken without
// the lock, each reply added to the spool under it (the spool read again
// first); the spool is opened, and its messages recorded, under it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/profile_lock.hpp"
#include "bytes.hpp"
#include "identity.hpp"
#include "offline_channel.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

namespace asio = boost::asio;

inline constexpr size_t kPrekeyBatch = 10;
// A poll publishes a batch when no more of the secrets that senders may
// still take are left (prekeys_senders_may_take).
inline constexpr size_t kPrekeyLowWater = 3;
// A contact's bundles a sender keeps for its next sends: one batch, and only
// while they were found at the current or the previous hour's location.
// Beyond either they go back to the location they were found at, where the
// contact's next hourly poll takes them back and frees their secrets.
inline constexpr size_t kMaxPrekeySpares = kPrekeyBatch;
inline constexpr uint64_t kPrekeyLifetime = 1'209'600;  // 14 days
// Prekey secrets one channel keeps at most: publishing stops here. Secrets
// handed out wait for their message (up to 28 days with the grace), so a
// few lost pulls must not fill the store; the channel file would refuse
// more than 512, and every send and poll rewrites it whole.
inline constexpr size_t kMaxPrekeySecrets = 128;
// Undelivered envelopes that may wait in one outbox.
inline constexpr size_t kMaxWaitingEnvelopes = 256;

inline constexpr std::string_view kMediaNotFetchedText = "📷 photo (couldn’t be downloaded)";

struct OfflineSendResult {
    std::string id;          // the message id
    uint64_t delivered = 0;  // envelopes the relay accepted in this call, older ones included
    // What went wrong after the message was committed to the outbox (it is
    // sent all the same): a history that could not be written, a channel
    // file that could not record the delivery.
    std::vector<std::string> warnings;
};

// Deposits the envelopes of the outbox not yet delivered, in outbox order,
// at `location`, and stops at the first the relay does not take, so message
// n + 1 never lands before n; each one taken leaves the outbox. Returns how
// many the relay accepted.
asio::awaitable<uint64_t> deliver_outbox(OfflineChannelState& state, const RelayEndpoint& relay,
                                         const QueueId& location);

// Pulls this side's prekey bundles back from its own prekey locations of
// hours `from` to `to` and drops the secrets of those that come back: a
// bundle on the relay was never handed to a message. Stops at the first
// failed pull and returns false then (the failure goes to `failure` when
// given); what came back so far stays dropped.
asio::awaitable<bool> withdraw_prekeys(OfflineChannelState& state, const RelayEndpoint& relay, Key32 root,
                                       const PublicKey& own, uint64_t from, uint64_t to,
                                       std::exception_ptr* failure = nullptr);
// The same for the listed hours, in the order given.
asio::awaitable<bool> withdraw_prekeys(OfflineChannelState& state, const RelayEndpoint& relay, Key32 root,
                                       const PublicKey& own, std::span<const uint64_t> hours,
                                       std::exception_ptr* failure = nullptr);
// The hour a secret was made, and its bundle published, in: its expiry is
// the time it was made plus kPrekeyLifetime.
uint64_t prekey_made_hour(const PrekeySecret& secret);
// True when a secret of the store was made in `hour`.
bool prekeys_made_in_hour(const OfflineChannelState& state, uint64_t hour);
// The unexpired secrets made in `hour` or the hour before: the bundles a
// sender may still take (senders take the current and the previous hour's
// location, and use a kept bundle only while it was found at one of them).
// Older secrets are handed out to a message on its way, or to nobody.
size_t prekeys_senders_may_take(const OfflineChannelState& state, uint64_t hour, uint64_t now);
// The hours from `floor` up to (not including) `before` in which unexpired
// secrets of the store were made, ascending: where their bundles were
// published, and where a sender puts back one it kept too long.
std::vector<uint64_t> prekey_hours_before(const OfflineChannelState& state, uint64_t before, uint64_t floor,
                                          uint64_t now);
// Makes a batch of fresh prekeys (fewer when the store nears
// kMaxPrekeySecrets, none at it), saves the channel with their secrets and
// then deposits the sealed bundles at the own prekey location of `hour`.
// Returns how many were made. A refused deposit leaves the secret (the
// relay may have stored the bundle) and ends the deposits: a relay that
// does not answer is not asked nine more times.
asio::awaitable<size_t> publish_prekeys(const ProfileLock& held, OfflineChannelState& state,
                                        const RelayEndpoint& relay, const Identity& identity, Key32 root,
                                        std::string_view own_fingerprint, const PublicKey& contact, uint64_t hour);

// Throws the send's own refusals, "unknown contact '…'" and "no pairwise
// root for '…' yet — connect once first", when `contact` cannot be sent to.
void require_offline_contact(const std::string& contact);

// When no bundle of the contact is kept, takes the contact's prekey bundles
// from the relay into the spares, as a send would (a look first, kept before
// the take), so that the send that follows finds one at hand. For a send that deposits much first (a
// media's chunks): a pull that removes something makes the relay rewrite
// its whole store, cheaper while the chunks are still arriving than after
// them. Never throws: failures are left for the send to meet.
asio::awaitable<void> take_prekeys_ahead(const RelayEndpoint& relay, std::string contact);

// The text a relay failure is reported with: "relay <address>: <error>".
std::string relay_failure_text(std::string_view address, const std::exception_ptr& failure);

// What a send records in the history once its envelope is committed to the
// outbox, given the message id: the text, or nothing to record.
using RecordSent = std::function<std::optional<std::string>(const std::string& id)>;

// Encrypts one message of the given kind ('t' text, 'm' media descriptor) to
// the contact, preferably mixing in one of the contact's one-time prekeys
// from the relay, keeps the envelope in the outbox, records it (`record`,
// once the outbox holding it is on disk) and deposits every envelope still
// waiting. Takes the contact's lock, then the profile lock for each local
// step, and re-reads the identity and the pin under it each time; a send
// that finds them changed before its commit starts over.
//
// When the prekey pull fails (the relay is down, refused, timed out), the
// send fails with the relay's error whatever `force` says, so an outage
// never passes for a contact without prekeys; without a usable prekey it
// fails with the no_prekey error unless `force` is set. Either way nothing
// is sent. A take of the contact's bundles looks first and keeps what it
// saw before taking it, so that a stop loses none. Bundles taken but not
// used are kept for the next sends (up to kMaxPrekeySpares, while found at
// this hour's location or the last's; the rest go back to the relay). The body (a media
// descriptor holds its key) is wiped before the send ends. `id` is the
// message id when the caller made it beforehand (next_offline_message_id),
// to store what it records under that name while the send is on its way.
asio::awaitable<OfflineSendResult> send_offline_message(RelayEndpoint relay, std::string contact, uint8_t kind,
                                                        Bytes body, bool force, RecordSent record = nullptr,
                                                        std::optional<std::string> id = std::nullopt);
// A text message, recorded in the contact's history as sent.
asio::awaitable<OfflineSendResult> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                           bool force);
// The command's body: sends and prints the outcome.
asio::awaitable<void> offline_send_body(std::string relay, std::string contact, std::string text, bool force);

// The text a received offline message is recorded as in the history: a
// media message's chunks are fetched and stored first.
asio::awaitable<std::string> received_history_text(const RelayEndpoint& relay, const OfflineMessageParts& message);

struct PolledMessage {
    std::string contact;
    std::string id;    // the sender's message id, possibly empty
    std::string text;  // what was recorded in the history

    bool operator==(const PolledMessage&) const = default;
};

struct OfflinePollResult {
    std::vector<PolledMessage> messages;
    // Said once, by the poll that first keeps messages it cannot read yet,
    // or that gives kept ones up.
    std::vector<std::string> notices;
    // What the poll could not do, each said once: the relay's failure (the
    // first one ends the poll's relay traffic) and each file refused (its
    // contact waits for the next poll, the others go on).
    std::vector<std::string> errors;
    bool relay_failed = false;
};

// "N message(s) from '<name>' cannot be read yet: …".
std::string unreadable_notice(size_t count, std::string_view contact);
// "N message(s) from '<name>' could not be read and were given up".
std::string given_up_notice(size_t count, std::string_view contact);

// For every contact with a pairwise root, in name order, under that
// contact's lock, with the profile lock taken only between relay requests
// (a contact removed or re-pinned meanwhile is left alone): delivers the
// outbox; in the first poll of an
// hour pulls back its own prekey bundles from the hour before the last
// poll's to the last hour, and from the hours its secrets were published in
// (senders put spares back where they found them), and drops their secrets;
// publishes a fresh batch at this hour's location when none was made this
// hour, when few are left that senders may take, or when the identity has
// published none since a rotation; pulls every hour from the one before the last
// poll's (14 days back for a contact without a channel file yet) into a
// sealed spool, opens what it holds in sequence order, fetches media and
// records each message in the history exactly once; then removes it from
// the spool. A rerun after a crash finishes what the spool holds first.
// Each location is peeked and what it holds spooled before it is taken, so
// a pull whose reply never comes loses nothing. A contact whose files are
// refused is left for the next poll, the others go on; the first relay
// failure ends the poll. Both are said in `errors`, with whatever was
// received before. Returns the new messages in the order processed.
asio::awaitable<OfflinePollResult> offline_poll(RelayEndpoint relay);
// The same, with the relay's settings read from the environment.
asio::awaitable<OfflinePollResult> offline_poll(std::string relay);
// Adds to `polled` what the invites answered here show (texts to say) and
// the failure of reading their store (an error); the relay is not asked
// again when it failed the poll.
asio::awaitable<void> check_answers_after_poll(const RelayEndpoint& relay, OfflinePollResult& polled,
                                               std::vector<std::string>& said);
// The command's body: polls and prints the messages and a count, then fails
// with what the poll could not do.
asio::awaitable<void> offline_poll_body(std::string relay);

}  // namespace velmora
