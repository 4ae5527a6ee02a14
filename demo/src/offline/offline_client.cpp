#include "offline/offline_client.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "base/clock.hpp"
#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "base/test_seam.hpp"
#include "contacts.hpp"
#include "utf8.hpp"
#include "media.hpp"
#include "offline/contact_lock.hpp"
#include "offline/invite_answers.hpp"
#include "offline/offline_store.hpp"
#include "offline/own_rotation.hpp"
#include "prekey.hpp"
#include "relay/relay_client.hpp"
#include "relay/side_by_side.hpp"
#include "stores/media_store.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

constexpr std::string_view kUnreadableNoticeTail =
    " cannot be read yet: a message needed to read them has not arrived; if it never does, remove the contact and "
    "add them again with a new invite";

struct ContactEntry {
    std::string name;
    PublicKey key{};
    Secret<32> root;
};

// What a send found for the contact's prekeys.
struct PrekeyPick {
    std::optional<PrekeyBundle> bundle;
    SpoolEntry chosen;              // the sealed blob of `bundle`, as pulled
    std::vector<SpoolEntry> extra;  // usable bundles beyond what the spares file keeps
};

asio::awaitable<bool> try_deposit(const RelayEndpoint& relay, const QueueId& location, Bytes blob) {
    try {
        co_await deposit_blob(relay, location, std::move(blob));
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

// Deposits bundles at the contact's prekey location, side by side. The
// contact's next hourly poll takes them back and drops their secrets; one the
// relay refuses is lost to senders, and its secret waits at the contact until
// it expires.
asio::awaitable<void> put_back_prekeys(const RelayEndpoint& relay, const QueueId& location,
                                       std::vector<SpoolEntry> spare) {
    const auto put = co_await side_by_side(spare.size(), [&](size_t i) {
        return try_deposit(relay, location, std::move(spare[i].envelope));
    });
    (void)put;
}

// The contact's bundles at hand: the spares kept by earlier sends, then,
// when there are none, what the current hour's location holds, then, only
// when that gave none, the previous hour's (bundles published just before
// the hour turned). With spares at hand the relay is only shown the current
// location (`look`), which it answers without a write of its store: a batch
// there stays for later sends, or goes back to the contact at its next hour.
// Without `look` nothing is asked then.
struct PrekeysAtHand {
    std::vector<SpoolEntry> usable;  // oldest first: they expire first
    bool changed = false;            // differs from the spares file
    std::exception_ptr failure;      // the look or a pull failed
};
asio::awaitable<PrekeysAtHand> gather_prekeys(const RelayEndpoint& relay, Key32 root, const PublicKey& contact,
                                              std::string_view own_fp, uint64_t hour, bool look) {
    PrekeysAtHand at;
    const Secret<32> seal_key = prekey_seal_key(root, contact);
    const uint64_t now = unix_now();
    at.usable = load_prekey_spares(own_fp, contact);
    const size_t stored = at.usable.size();
    // One copy of each bundle at most, whatever the relay or the file holds:
    // a second message sealed to one prekey could never be opened.
    std::set<PrekeyId> seen;
    const auto opens = [&](const SpoolEntry& e) {
        const auto bundle = open_prekey_bundle(seal_key, e.envelope);
        return bundle && prekey_bundle_usable(*bundle, contact, now) && seen.insert(bundle->id).second;
    };
    std::erase_if(at.usable, [&](const SpoolEntry& e) { return !opens(e); });
    at.changed = at.usable.size() != stored;

    const auto pull = [&](uint64_t h) -> asio::awaitable<void> {
        PullOutcome pulled = co_await pull_blobs_outcome(relay, prekey_location(root, contact, h));
        for (Bytes& blob : pulled.blobs) {
            SpoolEntry e;
            e.kind = SpoolKind::Pulled;
            e.time = now;
            e.envelope = std::move(blob);
            if (e.envelope.size() > kMaxSpooledEnvelopeSize || !opens(e)) continue;
            at.usable.push_back(std::move(e));
            at.changed = true;
        }
        at.failure = pulled.failure;
    };
    if (!at.usable.empty()) {
        if (!look) co_return at;
        try {
            (void)co_await peek_blobs(relay, prekey_location(root, contact, hour));
        } catch (...) {
            at.failure = std::current_exception();
        }
    } else {
        co_await pull(hour);
        if (!at.failure && at.usable.empty() && hour > 0) co_await pull(hour - 1);
    }
    co_return at;
}

// Saves what is kept (synced) and returns the usable bundles beyond
// kMaxPrekeySpares, to be put back.
std::vector<SpoolEntry> keep_prekeys(const ProfileLock& held, PrekeysAtHand& at, std::string_view own_fp,
                                     const PublicKey& contact) {
    std::vector<SpoolEntry> extra;
    if (at.usable.size() > kMaxPrekeySpares) {
        extra.assign(std::make_move_iterator(at.usable.begin() + static_cast<ptrdiff_t>(kMaxPrekeySpares)),
                     std::make_move_iterator(at.usable.end()));
        at.usable.resize(kMaxPrekeySpares);
    }
    if (at.changed) save_prekey_spares(held, at.usable, own_fp, contact);
    return extra;
}

// The bundle for this send. The relay is asked every time, so an outage is
// seen before anything is committed: a failed look or pull throws the
// relay's error, with every usable bundle kept (what a pull took is gone
// from the relay). What is chosen is out of the spares file before this
// returns: the bundle of a message sent must never be found again.
asio::awaitable<PrekeyPick> pick_prekey(const ProfileLock& held, const RelayEndpoint& relay, Key32 root,
                                        const PublicKey& contact, std::string_view own_fp, uint64_t hour) {
    PrekeyPick pick;
    PrekeysAtHand at = co_await gather_prekeys(relay, root, contact, own_fp, hour, true);
    if (!at.failure && !at.usable.empty()) {
        pick.chosen = std::move(at.usable.front());
        pick.bundle = open_prekey_bundle(prekey_seal_key(root, contact), pick.chosen.envelope);
        at.usable.erase(at.usable.begin());
        at.changed = true;
    }
    pick.extra = keep_prekeys(held, at, own_fp, contact);
    if (at.failure) {
        co_await put_back_prekeys(relay, prekey_location(root, contact, hour), std::move(pick.extra));
        throw Error(relay_failure_text(relay.address, at.failure));
    }
    co_return pick;
}

// A bundle chosen for a message that never left goes back to the front of
// the spares. Failing that it is lost to this side only; the contact's
// secret for it waits until it expires.
void return_prekey(const ProfileLock& held, SpoolEntry chosen, std::string_view own_fp, const PublicKey& contact) {
    try {
        std::vector<SpoolEntry> spares = load_prekey_spares(own_fp, contact);
        spares.insert(spares.begin(), std::move(chosen));
        if (spares.size() > kMaxPrekeySpares) spares.resize(kMaxPrekeySpares);
        save_prekey_spares(held, spares, own_fp, contact);
    } catch (const std::exception&) {
    }
}

size_t waiting_envelopes(const OfflineChannelState& state) {
    return static_cast<size_t>(std::count_if(state.outbox.begin(), state.outbox.end(),
                                             [](const OutboxEntry& e) { return !e.delivered; }));
}

Error too_long_error(size_t body_size, size_t id_size, bool with_prekey) {
    const uint64_t limit = with_prekey ? kMaxPrekeyMessagePlaintext : kMaxPlainMessagePlaintext;
    const uint64_t overhead = id_size + 2;
    const uint64_t room = limit > overhead ? limit - overhead : 0;
    return Error("message too long to send offline: " + std::to_string(body_size) + " bytes, at most " +
                     std::to_string(room) + " fit in one envelope",
                 ErrorKind::InvalidInput);
}

ContactEntry find_contact(const std::string& name) {
    ContactMap contacts = load_contacts();
    auto it = contacts.find(name);
    if (it == contacts.end()) throw Error("unknown contact '" + name + "'");
    if (!it->second.has_root) throw Error("no pairwise root for '" + name + "' yet — connect once first");
    // A key pinned under two names (made before sessions reused the name that
    // held it) has one channel file: it runs under one root, the first such
    // name's, as the poll's. The name itself is one, so there is always one.
    const auto first = std::find_if(contacts.begin(), contacts.end(), [&](const auto& entry) {
        return entry.second.identity_key == it->second.identity_key && entry.second.has_root;
    });
    return ContactEntry{name, it->second.identity_key, first->second.pairwise_root};
}

bool same_pin(const ContactEntry& a, const ContactEntry& b) { return a.key == b.key && a.root == b.root; }

// Fetches the chunks a media descriptor points to (left on the relay),
// decrypts and stores them; the text to record for the message.
asio::awaitable<std::string> receive_media(const RelayEndpoint& relay, const std::string& id, ByteView body) {
    const std::string failed(kMediaNotFetchedText);
    const auto descriptor = media_descriptor_from_bytes(body);
    if (!descriptor || descriptor->chunk_count < 1 || descriptor->chunk_count > kMaxMediaChunks) co_return failed;
    std::vector<Bytes> chunks;
    chunks.reserve(descriptor->chunk_count);
    // Each chunk has a location of its own: they are fetched side by side.
    auto fetched = co_await side_by_side(descriptor->chunk_count, [&](size_t i) {
        return peek_blobs(relay, media_chunk_locator(descriptor->media_id, static_cast<uint32_t>(i)));
    });
    if (!fetched.ok()) co_return failed;
    for (auto& found : fetched.results) {
        if (found->empty()) co_return failed;
        chunks.push_back(std::move(found->front()));
    }
    auto data = media_decrypt(*descriptor, chunks);
    if (!data) co_return failed;
    const SecretBytes plain(std::move(*data));
    // A poll that stored this media and was stopped before it recorded the
    // message finds the same copy under the id again: no second copy.
    if (const auto stored = load_media(id); stored && stored->mime == descriptor->name && stored->data == plain.get())
        co_return media_marker(id, descriptor->name);
    const auto local_id = store_media(id, descriptor->name, plain.get());
    if (!local_id) co_return failed;
    co_return media_marker(*local_id, descriptor->name);
}

// The text a received message is recorded as.
asio::awaitable<std::string> recorded_text(const RelayEndpoint& relay, const OfflineMessageParts& message) {
    if (message.kind == kOfflineKindMedia) co_return co_await receive_media(relay, message.id, message.body);
    // A peer's text must never read as one of our media markers.
    co_return defuse_media_marker(to_valid_utf8(message.body));
}

// One contact's part of a poll; the caller holds the profile lock.
asio::awaitable<void> poll_contact(const ProfileLock& held, const RelayEndpoint& relay, const Identity& identity,
                                   const std::string& own_fp, const ContactEntry& contact, uint64_t hour,
                                   std::optional<uint64_t> last_poll, uint64_t start, bool& all_pulls_ok,
                                   OfflinePollResult& out) {
    const PublicKey& own = identity.public_key();

    purge_expired(contact.name);
    std::optional<OfflineChannelState> stored = load_stored_offline_channel(contact.root, own, contact.key, own_fp);
    // A contact never polled may have written before we had a channel: its
    // first poll looks back as far as the relay keeps anything.
    const uint64_t first = stored ? start : (hour > kPollLookbackHours ? hour - kPollLookbackHours : 0);
    OfflineChannelState state = stored ? std::move(*stored) : fresh_offline_channel(contact.root, own, contact.key);
    settle_sent_journal(held, state, contact.name, own_fp, contact.key);
    SkippedSince since;
    load_skipped_keys(state.receive_chain, since, own_fp, contact.key);
    std::vector<SpoolEntry> spool = load_offline_spool(own_fp, contact.key);

    co_await deliver_outbox(state, relay, offline_mailbox_location(contact.root, own, hour));

    // The first poll of an hour takes back what is left of the bundles
    // published before and publishes a fresh batch where senders look now
    // (this hour and the last). What comes back was never handed out: its
    // secrets go, and nothing is moved, so the relay cannot link one hour's
    // location to the next by the bytes found there, and no bundle near its
    // expiry is offered again.
    if (stored && last_poll && *last_poll < hour) {
        const uint64_t floor = hour > kPollLookbackHours ? hour - kPollLookbackHours : 0;
        const uint64_t from = std::max(*last_poll > 0 ? *last_poll - 1 : 0, floor);
        if (!co_await withdraw_prekeys(state, relay, contact.root, own, from, hour - 1)) all_pulls_ok = false;
    }
    if (!prekeys_made_in_hour(state, hour))
        (void)co_await publish_prekeys(held, state, relay, identity, contact.root, own_fp, contact.key, hour);

    // What a pull takes is gone from the relay: it is on disk before
    // anything else happens to it. The first failed hour ends this
    // contact's pulls, so no later message is opened before an earlier one.
    for (uint64_t h = first; h <= hour; ++h) {
        PullOutcome pulled =
            co_await pull_blobs_outcome(relay, offline_mailbox_location(contact.root, contact.key, h));
        if (!pulled.blobs.empty()) {
            spool_pulled(spool, pulled.blobs, unix_now());
            save_offline_spool(held, spool, own_fp, contact.key);
            test_kill_point("poll-spooled");
        }
        if (pulled.failure) {
            all_pulls_ok = false;
            break;
        }
    }

    // Plaintexts are in the spool before the chain that opened them is: a
    // crash between the two writes opens nothing twice and loses nothing.
    const SpoolOpening opening = open_spool(state, spool, unix_now(), unix_now_ms());
    save_offline_spool(held, spool, own_fp, contact.key);
    test_kill_point("poll-opened");
    save_skipped_keys(held, state.receive_chain, since, own_fp, contact.key);
    save_offline_channel(held, state, own_fp, contact.key);
    test_kill_point("poll-saved");

    std::vector<HistoryEntry> record;
    std::vector<PolledMessage> messages;
    for (const SpoolEntry& e : spool) {
        if (e.kind != SpoolKind::Opened) continue;
        const OfflineMessageParts message = split_offline_message(e.plaintext.get());
        std::string text = co_await recorded_text(relay, message);
        record.push_back(HistoryEntry{text, e.time, true});
        messages.push_back(PolledMessage{contact.name, message.id, std::move(text)});
    }
    if (!record.empty()) {
        history_append_once(contact.name, record);
        test_kill_point("poll-recorded");
        std::erase_if(spool, [](const SpoolEntry& e) { return e.kind == SpoolKind::Opened; });
        save_offline_spool(held, spool, own_fp, contact.key);
    }
    for (PolledMessage& m : messages) out.messages.push_back(std::move(m));
    const size_t unreadable = opening.newly_kept;
    if (unreadable > 0) out.notices.push_back(unreadable_notice(unreadable, contact.name));
}

}  // namespace

asio::awaitable<std::string> received_history_text(const RelayEndpoint& relay, const OfflineMessageParts& message) {
    co_return co_await recorded_text(relay, message);
}

std::string relay_failure_text(std::string_view address, const std::exception_ptr& failure) {
    std::string text = error_chain_text(failure);
    // A relay that cannot be reached is already named by its error.
    if (text.starts_with("the relay at " + std::string(address) + " ")) return text;
    return "relay " + std::string(address) + ": " + text;
}

std::string unreadable_notice(size_t count, std::string_view contact) {
    return std::to_string(count) + " message(s) from '" + std::string(contact) + "'" +
           std::string(kUnreadableNoticeTail);
}

asio::awaitable<uint64_t> deliver_outbox(OfflineChannelState& state, const RelayEndpoint& relay,
                                         const QueueId& location) {
    std::vector<std::pair<uint64_t, Bytes>> waiting;
    for (const OutboxEntry& e : state.outbox)
        if (!e.delivered) waiting.emplace_back(e.seq, e.envelope);
    uint64_t delivered = 0;
    for (auto& [seq, envelope] : waiting) {
        // The rest waits too: a later envelope must never land first.
        if (!co_await try_deposit(relay, location, std::move(envelope))) break;
        for (OutboxEntry& e : state.outbox)
            if (e.seq == seq) e.delivered = true;
        std::erase_if(state.outbox, [](const OutboxEntry& e) { return e.delivered; });
        ++delivered;
        test_kill_point("deposited");
    }
    co_return delivered;
}

asio::awaitable<bool> withdraw_prekeys(OfflineChannelState& state, const RelayEndpoint& relay, Key32 root,
                                       const PublicKey& own, uint64_t from, uint64_t to) {
    const Secret<32> seal_key = prekey_seal_key(root, own);
    for (uint64_t h = from; h <= to; ++h) {
        PullOutcome pulled = co_await pull_blobs_outcome(relay, prekey_location(root, own, h));
        for (const Bytes& blob : pulled.blobs)
            if (const auto bundle = open_prekey_bundle(seal_key, blob)) state.prekeys.erase(bundle->id);
        if (pulled.failure) co_return false;
    }
    co_return true;
}

bool prekeys_made_in_hour(const OfflineChannelState& state, uint64_t hour) {
    return std::any_of(state.prekeys.begin(), state.prekeys.end(), [&](const auto& p) {
        return p.second.expires >= kPrekeyLifetime && hour_epoch(p.second.expires - kPrekeyLifetime) == hour;
    });
}

asio::awaitable<size_t> publish_prekeys(const ProfileLock& held, OfflineChannelState& state,
                                        const RelayEndpoint& relay, const Identity& identity, Key32 root,
                                        std::string_view own_fingerprint, const PublicKey& contact, uint64_t hour) {
    const size_t room = state.prekeys.size() < kMaxPrekeySecrets ? kMaxPrekeySecrets - state.prekeys.size() : 0;
    const size_t count = std::min(kPrekeyBatch, room);
    if (count == 0) co_return 0;
    const std::vector<PrekeyBundle> bundles =
        prekeys_replenish(state.prekeys, identity, count, unix_now() + kPrekeyLifetime);
    // Saved before they are published: a bundle out there whose secret is
    // lost could never be opened.
    save_offline_channel(held, state, own_fingerprint, contact);
    const Secret<32> seal_key = prekey_seal_key(root, identity.public_key());
    const QueueId location = prekey_location(root, identity.public_key(), hour);
    for (const PrekeyBundle& bundle : bundles)
        co_await try_deposit(relay, location, seal_prekey_bundle(seal_key, bundle));
    co_return bundles.size();
}

void require_offline_contact(const std::string& contact) {
    require_invite_not_lost(contact);
    (void)find_contact(contact);
}

asio::awaitable<void> take_prekeys_ahead(const RelayEndpoint& relay, std::string contact_name) {
    try {
        const std::shared_ptr<ContactLock> lock = contact_lock(find_contact(contact_name).key);
        const AsyncMutex::Guard contact_held = co_await lock->acquire();
        const ProfileLock held = co_await lock_profile();
        const PublicKey own = load_or_create_identity().public_key();
        const ContactEntry contact = find_contact(contact_name);
        const std::string own_fp = compact_fingerprint(own);
        const uint64_t hour = hour_epoch(unix_now());
        PrekeysAtHand at = co_await gather_prekeys(relay, contact.root, contact.key, own_fp, hour, false);
        std::vector<SpoolEntry> extra = keep_prekeys(held, at, own_fp, contact.key);
        co_await put_back_prekeys(relay, prekey_location(contact.root, contact.key, hour), std::move(extra));
    } catch (const std::exception&) {
        // The send that follows asks again and says what went wrong.
    }
}

asio::awaitable<OfflineSendResult> send_offline_message(RelayEndpoint relay, std::string contact_name,
                                                        uint8_t kind, Bytes body, bool force, RecordSent record,
                                                        std::optional<std::string> id) {
    const SecretBytes kept(std::move(body));  // wiped on every way out
    // An invite of theirs that someone else's answer won: nothing shares the root.
    require_invite_not_lost(contact_name);

    // The contact's lock, then the profile lock; what was read before
    // waiting is read again under them, and a send that finds the identity
    // or the pin changed (a rotation, a removal, a re-pin) starts over with
    // what stands now: a channel started from a stale root would reuse keys.
    std::optional<Identity> loaded;
    std::optional<ContactEntry> found;
    std::shared_ptr<ContactLock> lock;
    AsyncMutex::Guard contact_held;
    ProfileLock held;
    for (int attempt = 0;; ++attempt) {
        const PublicKey before_own = load_or_create_identity().public_key();
        const ContactEntry before = find_contact(contact_name);
        lock = contact_lock(before.key);
        contact_held = co_await lock->acquire();
        held = co_await lock_profile();
        // A contact told of our new key may have re-pinned: nothing is sealed
        // under the old one while a rotation is unfinished.
        co_await finish_pending_rotation(held, relay);
        loaded.emplace(load_or_create_identity());
        found.emplace(find_contact(contact_name));
        if (loaded->public_key() == before_own && same_pin(*found, before)) break;
        held.reset();
        contact_held.reset();
        if (attempt == 2)
            throw Error("the identity or the pin of '" + contact_name + "' kept changing; nothing was sent");
    }
    const Identity& identity = *loaded;
    const ContactEntry& contact = *found;
    const PublicKey& own = identity.public_key();
    const std::string own_fp = compact_fingerprint(own);

    const uint64_t hour = hour_epoch(unix_now());
    OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
    // An earlier send stopped between its commit and its history is
    // recorded first.
    settle_sent_journal(held, state, contact_name, own_fp, contact.key);
    // An outage is not a contact without prekeys: giving up post-compromise
    // security would buy nothing, so a failed pull is the send's error.
    PrekeyPick pick = co_await pick_prekey(held, relay, contact.root, contact.key, own_fp, hour);

    OfflineSendResult result;
    std::exception_ptr failure;
    bool journaled = false;
    try {
        if (!pick.bundle && !force)
            throw Error("no_prekey: '" + contact_name +
                            "' must come online to publish prekeys (or send with reduced security)",
                        ErrorKind::NoPrekey);
        result.id = id ? std::move(*id) : next_offline_message_id();
        const SecretBytes plaintext(offline_message_plaintext(result.id, kind, kept.get()));
        if (waiting_envelopes(state) >= kMaxWaitingEnvelopes) throw Error("outbox full for '" + contact_name + "'");
        const uint64_t seq = state.send_chain.next;
        auto envelope = offline_encrypt(state, plaintext.get(), pick.bundle);
        if (!envelope) throw too_long_error(kept.get().size(), result.id.size(), pick.bundle.has_value());
        // What the history is to say goes to the journal before the commit,
        // so no stop between the commit and the history loses it.
        std::optional<std::string> text;
        if (record) {
            try {
                text = record(result.id);
            } catch (const std::exception& e) {
                result.warnings.push_back("the message was sent, but the history could not record it: " +
                                          error_chain_text(e));
            }
        }
        if (text) {
            SpoolEntry entry;
            entry.kind = SpoolKind::Opened;
            entry.seq = seq;
            entry.time = unix_now_ms();
            entry.plaintext = SecretBytes(Bytes(text->begin(), text->end()));
            std::vector<SpoolEntry> journal;
            journal.push_back(std::move(entry));
            save_sent_journal(held, journal, own_fp, contact.key);
            journaled = true;
        }
        state.outbox.push_back(OutboxEntry{std::move(*envelope), seq, false});
        save_offline_channel(held, state, own_fp, contact.key);
    } catch (...) {
        // Undone after the handler: giving the bundle back takes a co_await,
        // and C++20 allows none inside a handler.
        failure = std::current_exception();
    }
    if (failure) {
        // The chosen bundle goes back too: its message never left.
        if (pick.bundle) return_prekey(held, std::move(pick.chosen), own_fp, contact.key);
        if (journaled) {
            try {
                save_sent_journal(held, {}, own_fp, contact.key);
            } catch (const std::exception&) {
                // Settled by the next send or poll: never committed, dropped.
            }
        }
        std::rethrow_exception(failure);
    }

    // Committed: the envelope leaves with this send or the next one, so the
    // message is sent from here on, and recorded as such now.
    test_kill_point("send-committed");
    if (journaled) {
        try {
            settle_sent_journal(held, state, contact_name, own_fp, contact.key);
        } catch (const std::exception& e) {
            result.warnings.push_back("the message was sent, but the history could not record it yet: " +
                                      error_chain_text(e));
        }
    }
    test_kill_point("send-recorded");

    result.delivered = co_await deliver_outbox(state, relay, offline_mailbox_location(contact.root, own, hour));
    try {
        save_offline_channel(held, state, own_fp, contact.key);
    } catch (const std::exception& e) {
        // The envelopes already deposited go once more with the next send or
        // poll; the receiver drops the copies.
        result.warnings.push_back("the message was sent, but the channel file could not record its delivery: " +
                                  error_chain_text(e));
    }
    // Only when a new batch came while the spares were full; the message
    // went first.
    co_await put_back_prekeys(relay, prekey_location(contact.root, contact.key, hour), std::move(pick.extra));
    co_return result;
}

asio::awaitable<OfflineSendResult> offline_send_and_record(std::string relay, std::string contact, std::string text,
                                                           bool force) {
    const ByteView bytes = as_bytes(text);
    co_return co_await send_offline_message(relay_endpoint_from_env(std::move(relay)), contact, kOfflineKindText,
                                            Bytes(bytes.begin(), bytes.end()),
                                            force, [&](const std::string&) { return std::optional<std::string>(text); });
}

asio::awaitable<void> offline_send_body(std::string relay, std::string contact, std::string text, bool force) {
    OfflineSendResult result;
    bool no_prekey = false;
    try {
        result = co_await offline_send_and_record(relay, contact, text, force);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::NoPrekey) throw;
        no_prekey = true;
    }
    if (no_prekey)
        throw Error("no one-time prekey available for '" + contact +
                    "' — post-compromise security cannot be guaranteed. Ask them to come online, or re-run with "
                    "--force-no-pcs.");
    for (const std::string& warning : result.warnings) err_line("warning: " + warning);
    out_line("✓ " + std::to_string(result.delivered) + " message(s) deposited for '" + contact +
             "' (delivered when they next poll).");
}

asio::awaitable<OfflinePollResult> offline_poll(RelayEndpoint relay) {
    // Held for the whole poll, relay traffic included: every store it reads
    // (identity, contacts, channels, spools, the poll epoch) stays as read
    // until it is written back.
    const ProfileLock held = co_await lock_profile();
    co_await finish_pending_rotation(held, relay);
    const Identity identity = load_or_create_identity();
    const std::string own_fp = compact_fingerprint(identity.public_key());
    std::vector<ContactEntry> contacts;
    {
        const ContactMap map = load_contacts();
        // One person, one channel: a key pinned under two names is polled
        // once, under the first.
        std::set<PublicKey> seen;
        for (const auto& [name, c] : map)
            if (c.has_root && seen.insert(c.identity_key).second)
                contacts.push_back(ContactEntry{name, c.identity_key, c.pairwise_root});
    }
    const uint64_t hour = hour_epoch(unix_now());
    const std::optional<uint64_t> last_poll = read_poll_epoch();
    const uint64_t start = poll_start_hour(last_poll, hour);

    bool all_pulls_ok = true;
    OfflinePollResult result;
    for (const ContactEntry& contact : contacts)
        co_await poll_contact(held, relay, identity, own_fp, contact, hour, last_poll, start, all_pulls_ok, result);
    // Only a poll that pulled every hour moves on; otherwise the next one
    // searches the same hours again.
    if (all_pulls_ok) write_poll_epoch(held, hour);
    co_return result;
}

asio::awaitable<OfflinePollResult> offline_poll(std::string relay) {
    co_return co_await offline_poll(relay_endpoint_from_env(std::move(relay)));
}

asio::awaitable<void> offline_poll_body(std::string relay_address) {
    const RelayEndpoint relay = relay_endpoint_from_env(std::move(relay_address));
    const OfflinePollResult result = co_await offline_poll(relay);
    // Invites answered here that their creators completed for someone else.
    const std::vector<std::string> lost = co_await check_invite_answers(relay);
    for (const PolledMessage& m : result.messages) {
        const bool media = !m.text.empty() && m.text.front() == kMediaMarkerMark;
        out_line("[" + m.contact + "] " + (media ? std::string("📷 [photo]") : m.text));
    }
    for (const std::string& notice : result.notices) err_line(notice);
    if (result.messages.empty())
        out_line("no new messages.");
    else
        out_line("✓ " + std::to_string(result.messages.size()) + " new message(s).");
    for (const std::string& text : lost) out_line(text);
}

void cmd_offline_send(const std::string& relay, const std::string& contact, const std::string& message,
                      bool force_no_pcs) {
    run_command_runtime([&]() { return offline_send_body(relay, contact, message, force_no_pcs); });
}

void cmd_offline_poll(const std::string& relay) {
    run_command_runtime([&]() { return offline_poll_body(relay); });
}

}  // namespace velmora
