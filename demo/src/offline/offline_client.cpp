#include "offline/offline_client.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <span>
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
#include "offline/channel_carry.hpp"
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

// Takes the profile lock again, between two stretches of relay traffic, and
// checks that what the operation rests on still stands (own_footing_holds);
// throws FootingMoved otherwise.
using Relock = std::function<asio::awaitable<ProfileLock>()>;

// Thrown when the identity or the contact's pin changed while the profile
// lock was let go across relay traffic: a rotation, a removal, a re-pin.
// Nothing is written under what no longer stands.
struct FootingMoved : Error {
    FootingMoved() : Error("the identity or the contact's pin changed while the relay was asked") {}
};

// What a send found for the contact's prekeys.
struct PrekeyPick {
    std::optional<PrekeyBundle> bundle;
    SpoolEntry chosen;                   // the sealed blob of `bundle`, as pulled
    std::vector<SpoolEntry> going_back;  // to deposit again once the message is out
};

asio::awaitable<bool> try_deposit(const RelayEndpoint& relay, const QueueId& location, Bytes blob) {
    try {
        co_await deposit_blob(relay, location, std::move(blob));
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

// Two clocks that a relay answers are at most this far apart: each within
// the relay's freshness window of its own.
constexpr uint64_t kClocksApart = 2 * kRelayMaxSkew;

// A copy of a spare entry (entries own their bytes and are not copied
// implicitly).
// An entry's copy (its plaintext is a secret, which is never copied by
// accident).
SpoolEntry copy_spool_entry(const SpoolEntry& e) {
    SpoolEntry out;
    out.kind = e.kind;
    out.seq = e.seq;
    out.time = e.time;
    out.envelope = e.envelope;
    out.plaintext = SecretBytes(Bytes(e.plaintext.get()));
    return out;
}

// The bundle a sealed blob holds, when a send may use it: it opens under the
// contact's seal key, is signed by the contact and has not expired.
std::optional<PrekeyBundle> usable_bundle(Key32 seal_key, const PublicKey& contact, ByteView blob, uint64_t now) {
    if (blob.size() > kMaxSpooledEnvelopeSize) return std::nullopt;
    auto bundle = open_prekey_bundle(seal_key, blob);
    if (!bundle || !prekey_bundle_usable(*bundle, contact, now)) return std::nullopt;
    return bundle;
}

// The hour a bundle was made, and so published, in: its expiry tells.
uint64_t bundle_made_hour(const PrekeyBundle& bundle) {
    return bundle.expires >= kPrekeyLifetime ? hour_epoch(bundle.expires - kPrekeyLifetime) : 0;
}

struct Spare {
    SpoolEntry entry;
    PrekeyId id{};

    SpareState state() const { return spare_state(entry); }
    uint64_t hour() const { return spare_hour(entry); }
    void set(SpareState s) { set_spare(entry, s, hour()); }

    // A bundle pulled now from the location of `hour`, in `state`.
    static Spare pulled(Bytes blob, const PrekeyId& id, SpareState state, uint64_t hour) {
        Spare s;
        s.entry.kind = SpoolKind::Pulled;
        s.entry.time = unix_now();
        s.entry.envelope = std::move(blob);
        set_spare(s.entry, state, hour);
        s.id = id;
        return s;
    }
};

// The contact's bundles a send has: the spares file's entries as they stand
// now, oldest first (they expire first), one per bundle id.
struct PrekeysAtHand {
    std::vector<Spare> spares;
    bool changed = false;         // differs from the spares file
    std::exception_ptr failure;   // a look or a take failed

    Spare* find(const PrekeyId& id) {
        const auto it = std::find_if(spares.begin(), spares.end(), [&](const Spare& s) { return s.id == id; });
        return it == spares.end() ? nullptr : &*it;
    }
    // Taken, and found at this hour's location or the previous one's: a
    // sender that pulls only the current and the previous hour, as a contact
    // may expect, never holds a bundle older than that, so the contact may
    // drop its secret not long after.
    static bool usable(const Spare& s, uint64_t hour) {
        return s.state() == SpareState::Taken && s.hour() + 1 >= hour;
    }
    bool any_usable(uint64_t hour) const {
        return std::any_of(spares.begin(), spares.end(), [&](const Spare& s) { return usable(s, hour); });
    }
    void save(const ProfileLock& held, std::string_view own_fp, const PublicKey& contact) {
        std::vector<SpoolEntry> entries;
        entries.reserve(spares.size());
        for (const Spare& s : spares) entries.push_back(copy_spool_entry(s.entry));
        save_prekey_spares(held, entries, own_fp, contact);
        changed = false;
    }
};

// Takes the contact's bundles at its prekey location of `hour`, losing none
// to a stop: a look first, whose bundles are kept (synced) before the take
// removes them from the relay; the take then confirms them. A bundle the
// look showed and the take did not bring was taken in between by the
// contact, who takes back each hour's bundles once the hour is over and
// drops their secrets: it is never used. A look left by a stopped send is
// settled the same way, except that its own take may have brought the
// bundle before the stop: it is kept then, while the contact cannot have
// taken that hour back yet.
asio::awaitable<void> take_prekeys_at(const Relock& relock, PrekeysAtHand& at, const RelayEndpoint& relay,
                                      Key32 root, const PublicKey& contact, std::string_view own_fp, uint64_t hour) {
    const Secret<32> seal_key = prekey_seal_key(root, contact);
    const QueueId location = prekey_location(root, contact, hour);
    std::vector<Bytes> looked;
    try {
        looked = co_await peek_blobs(relay, location);
    } catch (...) {
        at.failure = std::current_exception();
        co_return;
    }
    std::set<PrekeyId> new_looks;
    for (Bytes& blob : looked) {
        const auto bundle = usable_bundle(seal_key, contact, blob, unix_now());
        // One copy of each bundle at most, whatever the relay or the file
        // holds: a second message sealed to one prekey could never be opened.
        if (!bundle || at.find(bundle->id)) continue;
        new_looks.insert(bundle->id);
        at.spares.push_back(Spare::pulled(std::move(blob), bundle->id, SpareState::Peeked, hour));
    }
    if (!new_looks.empty() || at.changed) {
        const ProfileLock held = co_await relock();
        at.save(held, own_fp, contact);
    }
    test_kill_point("prekeys-kept");

    PullOutcome taken = co_await pull_blobs_outcome(relay, location);
    test_kill_point("prekeys-taken");
    std::set<PrekeyId> came;
    for (Bytes& blob : taken.blobs) {
        const auto bundle = usable_bundle(seal_key, contact, blob, unix_now());
        if (!bundle) continue;
        came.insert(bundle->id);
        if (Spare* known = at.find(bundle->id)) {
            if (known->state() == SpareState::Peeked) {
                known->set(SpareState::Taken);
                at.changed = true;
            }
            continue;  // a copy of one at hand
        }
        // Published between the look and the take.
        at.spares.push_back(Spare::pulled(std::move(blob), bundle->id, SpareState::Taken, hour));
        at.changed = true;
    }
    if (taken.failure) {
        // What the take brought is confirmed; the rest waits for the next one.
        at.failure = taken.failure;
        co_return;
    }
    // Read after the take: the contact takes back this hour only once its own
    // clock has passed the hour's end.
    const bool contact_may_have_taken = unix_now() + kClocksApart >= (hour + 1) * 3600;
    for (auto it = at.spares.begin(); it != at.spares.end();) {
        if (it->state() != SpareState::Peeked || it->hour() != hour || came.contains(it->id)) {
            ++it;
            continue;
        }
        at.changed = true;
        if (!new_looks.contains(it->id) && !contact_may_have_taken) {
            it->set(SpareState::Taken);
            ++it;
        } else {
            it = at.spares.erase(it);
        }
    }
}

// The contact's bundles at hand: the spares kept by earlier sends, then,
// when none of them may serve, what the current hour's location holds, then,
// only when that gave none, the previous hour's (bundles published just
// before the hour turned). With spares at hand the relay is only shown the
// current location (`look`), which it answers without a write of its store:
// a batch there stays for later sends, or goes back to the contact at its
// next hour. Without `look` nothing is asked then. Spares kept past the hour
// after the one they were found in are marked to go back where they were
// found.
asio::awaitable<PrekeysAtHand> gather_prekeys(const Relock& relock, const RelayEndpoint& relay, Key32 root,
                                              const PublicKey& contact, std::string_view own_fp, uint64_t hour,
                                              bool look) {
    PrekeysAtHand at;
    const Secret<32> seal_key = prekey_seal_key(root, contact);
    for (SpoolEntry& e : load_prekey_spares(own_fp, contact)) {
        const auto bundle = usable_bundle(seal_key, contact, e.envelope, unix_now());
        if (!bundle || at.find(bundle->id)) {
            at.changed = true;
            continue;
        }
        SpareState state = spare_state(e);
        // Kept before entries said where they were found: the hour the
        // bundle was made in, where its contact published it.
        const uint64_t found = e.seq == 0 ? bundle_made_hour(*bundle) : spare_hour(e);
        if (found + 1 < hour) {
            if (state == SpareState::Peeked) {
                // A look whose take never came, at a location no send takes
                // any more: what lies there is left to the contact.
                at.changed = true;
                continue;
            }
            if (state == SpareState::Taken) {
                state = SpareState::GoingBack;
                at.changed = true;
            }
        }
        set_spare(e, state, found);
        at.spares.push_back(Spare{std::move(e), bundle->id});
    }

    std::set<uint64_t> unsettled;
    for (const Spare& s : at.spares)
        if (s.state() == SpareState::Peeked) unsettled.insert(s.hour());
    for (const uint64_t h : unsettled) {
        co_await take_prekeys_at(relock, at, relay, root, contact, own_fp, h);
        if (at.failure) co_return at;
    }

    if (at.any_usable(hour)) {
        if (!look) co_return at;
        try {
            (void)co_await peek_blobs(relay, prekey_location(root, contact, hour));
        } catch (...) {
            at.failure = std::current_exception();
        }
        co_return at;
    }
    co_await take_prekeys_at(relock, at, relay, root, contact, own_fp, hour);
    if (!at.failure && !at.any_usable(hour) && hour > 0)
        co_await take_prekeys_at(relock, at, relay, root, contact, own_fp, hour - 1);
    co_return at;
}

// Marks the usable bundles beyond kMaxPrekeySpares to go back, saves what
// changed (synced) and returns copies of every bundle marked to go back.
asio::awaitable<std::vector<SpoolEntry>> keep_prekeys(const Relock& relock, PrekeysAtHand& at,
                                                      std::string_view own_fp, const PublicKey& contact,
                                                      uint64_t hour) {
    size_t usable = 0;
    std::vector<SpoolEntry> going_back;
    for (Spare& s : at.spares) {
        if (PrekeysAtHand::usable(s, hour) && ++usable > kMaxPrekeySpares) {
            s.set(SpareState::GoingBack);
            at.changed = true;
        }
        if (s.state() == SpareState::GoingBack) going_back.push_back(copy_spool_entry(s.entry));
    }
    if (at.changed) {
        const ProfileLock held = co_await relock();
        at.save(held, own_fp, contact);
    }
    co_return going_back;
}

// Deposits bundles marked to go back at the contact's prekey locations they
// were found at, side by side, and then drops them from the spares file. The
// contact's hourly poll takes them back and drops their secrets. One the
// relay refuses stays marked, for the next send; one deposited twice (a stop
// before the file was written) is still one bundle: senders keep one copy.
// The deposits go without the profile lock; the file is read again under it.
asio::awaitable<void> put_back_prekeys(const Relock& relock, const RelayEndpoint& relay, Key32 root,
                                       const PublicKey& contact, std::string_view own_fp,
                                       std::vector<SpoolEntry> going_back) {
    if (going_back.empty()) co_return;
    std::vector<QueueId> locations;
    for (const SpoolEntry& e : going_back) locations.push_back(prekey_location(root, contact, spare_hour(e)));
    const auto put = co_await side_by_side(going_back.size(), [&](size_t i) {
        return try_deposit(relay, locations[i], going_back[i].envelope);
    });
    try {
        const ProfileLock held = co_await relock();
        std::vector<SpoolEntry> spares = load_prekey_spares(own_fp, contact);
        const size_t before = spares.size();
        for (size_t i = 0; i < going_back.size(); ++i) {
            if (!put.results[i] || !*put.results[i]) continue;
            std::erase_if(spares, [&](const SpoolEntry& e) {
                return spare_state(e) == SpareState::GoingBack && e.envelope == going_back[i].envelope;
            });
        }
        if (spares.size() != before) save_prekey_spares(held, spares, own_fp, contact);
    } catch (const std::exception&) {
        // Deposited again by the next send: still one bundle.
    }
}

// The bundle for this send. The relay is asked every time, so an outage is
// seen before anything is committed: a failed look or take throws the
// relay's error, with every usable bundle kept. What is chosen is out of the
// spares file before this returns: the bundle of a message sent must never
// be found again.
asio::awaitable<PrekeyPick> pick_prekey(const Relock& relock, const RelayEndpoint& relay, Key32 root,
                                        const PublicKey& contact, std::string_view own_fp, uint64_t hour) {
    PrekeyPick pick;
    PrekeysAtHand at = co_await gather_prekeys(relock, relay, root, contact, own_fp, hour, true);
    if (!at.failure) {
        const auto it = std::find_if(at.spares.begin(), at.spares.end(),
                                     [&](const Spare& s) { return PrekeysAtHand::usable(s, hour); });
        if (it != at.spares.end()) {
            pick.chosen = std::move(it->entry);
            pick.bundle = open_prekey_bundle(prekey_seal_key(root, contact), pick.chosen.envelope);
            at.spares.erase(it);
            at.changed = true;
        }
    }
    pick.going_back = co_await keep_prekeys(relock, at, own_fp, contact, hour);
    if (at.failure) throw Error(relay_failure_text(relay.address, at.failure));
    co_return pick;
}

// A bundle chosen for a message that never left goes back to the front of
// the spares. Failing that it is lost to this side only; the contact's
// secret for it waits until it expires.
void return_prekey(const ProfileLock& held, SpoolEntry chosen, std::string_view own_fp, const PublicKey& contact) {
    try {
        std::vector<SpoolEntry> spares = load_prekey_spares(own_fp, contact);
        spares.insert(spares.begin(), std::move(chosen));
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

// True when this profile's identity is still `own`, no rotation stands half
// way, and `contact` is still pinned under its name with the same key and
// root: what an operation that let the profile lock go rests on.
bool footing_holds(const PublicKey& own, const ContactEntry& contact) {
    if (load_pending_identity()) return false;
    if (load_or_create_identity().public_key() != own) return false;
    const ContactMap contacts = load_contacts();
    const auto it = contacts.find(contact.name);
    if (it == contacts.end() || !it->second.has_root) return false;
    return same_pin(find_contact(contact.name), contact);
}

Relock relock_for(const PublicKey& own, const ContactEntry& contact) {
    return [own, contact]() -> asio::awaitable<ProfileLock> {
        ProfileLock held = co_await lock_profile();
        if (!footing_holds(own, contact)) throw FootingMoved();
        co_return held;
    };
}

// The outbox's envelopes not delivered yet, in outbox order.
std::vector<OutboxEntry> waiting_outbox(const OfflineChannelState& state) {
    std::vector<OutboxEntry> waiting;
    for (const OutboxEntry& e : state.outbox)
        if (!e.delivered) waiting.push_back(e);
    return waiting;
}

// Deposits `waiting` in order at `location` and stops at the first the relay
// does not take, so message n + 1 never lands before n. Returns how many
// the relay took: the first ones of `waiting`.
asio::awaitable<size_t> deposit_in_order(const std::vector<OutboxEntry>& waiting, const RelayEndpoint& relay,
                                         const QueueId& location) {
    size_t accepted = 0;
    for (const OutboxEntry& e : waiting) {
        if (!co_await try_deposit(relay, location, e.envelope)) break;
        ++accepted;
        test_kill_point("deposited");
    }
    co_return accepted;
}

// Drops from the outbox the envelopes the relay took (the same number and
// bytes), as read again after the deposits.
void mark_delivered(OfflineChannelState& state, std::span<const OutboxEntry> accepted) {
    for (const OutboxEntry& a : accepted)
        for (OutboxEntry& e : state.outbox)
            if (e.seq == a.seq && e.envelope == a.envelope) e.delivered = true;
    std::erase_if(state.outbox, [](const OutboxEntry& e) { return e.delivered; });
}

// Marks `deposited` delivered under the profile lock, in the channel as it
// is on disk then (a send or poll may have changed it since the envelopes
// were read).
asio::awaitable<void> record_delivery(const Relock& relock, const ContactEntry& contact, const PublicKey& own,
                                      const std::string& own_fp, std::span<const OutboxEntry> deposited) {
    if (deposited.empty()) co_return;
    const ProfileLock held = co_await relock();
    OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
    mark_delivered(state, deposited);
    save_offline_channel(held, state, own_fp, contact.key);
}

// Pulls this side's bundles back from its prekey locations of `hours`, in
// order, and adds the ids of those that came back to `back`. Stops at the
// first failed pull and returns false then (the failure goes to `failure`).
asio::awaitable<bool> take_back_prekeys(const RelayEndpoint& relay, Key32 root, const PublicKey& own,
                                        std::span<const uint64_t> hours, std::vector<PrekeyId>& back,
                                        std::exception_ptr* failure) {
    const Secret<32> seal_key = prekey_seal_key(root, own);
    for (const uint64_t h : hours) {
        PullOutcome pulled = co_await pull_blobs_outcome(relay, prekey_location(root, own, h));
        for (const Bytes& blob : pulled.blobs)
            if (const auto bundle = open_prekey_bundle(seal_key, blob)) back.push_back(bundle->id);
        if (pulled.failure) {
            if (failure) *failure = pulled.failure;
            co_return false;
        }
    }
    co_return true;
}

// Makes a batch of fresh prekeys (fewer near kMaxPrekeySecrets, none at it)
// and saves the channel with their secrets; the bundles to publish.
std::vector<PrekeyBundle> make_prekeys(const ProfileLock& held, OfflineChannelState& state, const Identity& identity,
                                       std::string_view own_fingerprint, const PublicKey& contact) {
    const size_t room = state.prekeys.size() < kMaxPrekeySecrets ? kMaxPrekeySecrets - state.prekeys.size() : 0;
    const size_t count = std::min(kPrekeyBatch, room);
    if (count == 0) return {};
    std::vector<PrekeyBundle> bundles = prekeys_replenish(state.prekeys, identity, count, unix_now() + kPrekeyLifetime);
    // Saved before they are published: a bundle out there whose secret is
    // lost could never be opened.
    save_offline_channel(held, state, own_fingerprint, contact);
    return bundles;
}

// Deposits sealed bundles at the own prekey location of `hour`; a refused
// one ends the deposits (its secret stays: the relay may have stored it).
asio::awaitable<void> deposit_prekeys(const RelayEndpoint& relay, const PublicKey& own, Key32 root, uint64_t hour,
                                      const std::vector<PrekeyBundle>& bundles) {
    if (bundles.empty()) co_return;
    const Secret<32> seal_key = prekey_seal_key(root, own);
    const QueueId location = prekey_location(root, own, hour);
    for (const PrekeyBundle& bundle : bundles)
        if (!co_await try_deposit(relay, location, seal_prekey_bundle(seal_key, bundle))) break;
}

// This side's prekeys for one contact, in its part of a poll; false when a
// pull taking bundles back failed (its failure goes to `failure`), which
// ends the contact's relay traffic. The first poll of an hour (`last_poll`
// before it) takes back what is left of the bundles published before and
// drops their secrets: what comes back was never handed out. Nothing is
// moved, so the relay cannot link one hour's location to the next by the
// bytes found there, and no bundle near its expiry is offered again. Then a
// batch is published where senders look now (this hour and the last), at
// most one a poll: when none was made this hour, when no more than
// kPrekeyLowWater secrets are left that senders may still take, or when the
// identity in place has published none yet (a rotation stopped before).
// The relay is asked without the profile lock; the channel is read again
// under it for every change.
asio::awaitable<bool> keep_up_prekeys(const Relock& relock, const RelayEndpoint& relay, const Identity& identity,
                                      const std::string& own_fp, const ContactEntry& contact, uint64_t hour,
                                      std::optional<uint64_t> last_poll, std::exception_ptr* failure) {
    const PublicKey& own = identity.public_key();
    if (last_poll && *last_poll < hour) {
        std::vector<uint64_t> hours;
        {
            const ProfileLock held = co_await relock();
            const OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
            const uint64_t floor = hour > kPollLookbackHours ? hour - kPollLookbackHours : 0;
            const uint64_t from = std::max(*last_poll > 0 ? *last_poll - 1 : 0, floor);
            // A sender puts a bundle it kept too long back where it found it,
            // which may be an hour already swept: the hours this store's
            // secrets were published in are swept again.
            hours = prekey_hours_before(state, from, floor, unix_now());
            for (uint64_t h = from; h < hour; ++h) hours.push_back(h);
        }
        std::vector<PrekeyId> back;
        const bool ok = co_await take_back_prekeys(relay, contact.root, own, hours, back, failure);
        if (!back.empty()) {
            const ProfileLock held = co_await relock();
            OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
            size_t dropped = 0;
            for (const PrekeyId& id : back) dropped += state.prekeys.erase(id);
            if (dropped > 0) save_offline_channel(held, state, own_fp, contact.key);
        }
        // A failed pull ends the contact's relay traffic.
        if (!ok) co_return false;
    }
    std::vector<PrekeyBundle> bundles;
    {
        const ProfileLock held = co_await relock();
        OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
        if (prekeys_owed_by(own) || !prekeys_made_in_hour(state, hour) ||
            prekeys_senders_may_take(state, hour, unix_now()) <= kPrekeyLowWater)
            bundles = make_prekeys(held, state, identity, own_fp, contact.key);
    }
    co_await deposit_prekeys(relay, own, contact.root, hour, bundles);
    co_return true;
}

}  // namespace

asio::awaitable<std::exception_ptr> spool_location(const SpoolAdd& add, size_t& spool_entries,
                                                   const RelayEndpoint& relay, const QueueId& location, bool& full) {
    for (unsigned round = 0; round < kMaxPullRounds; ++round) {
        if (!spool_has_room_for_pull(spool_entries)) {
            full = true;
            co_return nullptr;
        }
        std::vector<Bytes> peeked;
        try {
            peeked = co_await peek_blobs(relay, location);
        } catch (...) {
            co_return std::current_exception();
        }
        // Nothing there: no take, no write of the relay's store.
        if (peeked.empty()) co_return nullptr;
        test_kill_point("poll-peeked");
        spool_entries = co_await add(peeked);
        test_kill_point("poll-spooled");
        BlobListReply taken;
        try {
            taken = co_await take_blobs_once(relay, location);
        } catch (...) {
            co_return std::current_exception();
        }
        test_kill_point("poll-taken");
        const size_t got = taken.blobs.size();
        const uint64_t announced = taken.announced;
        if (got > 0) spool_entries = co_await add(taken.blobs);
        if (got == 0 || announced <= got) co_return nullptr;
    }
    co_return nullptr;
}

namespace {

// The spool's own short critical section, for a poll that lets the profile
// lock go across relay traffic: under the lock, the spool is read again and
// what a look or a take brought that it does not hold yet is added (synced).
SpoolAdd spool_adder(const Relock& relock, const std::string& own_fp, const PublicKey& contact) {
    return [&relock, &own_fp, &contact](std::vector<Bytes>& blobs) -> asio::awaitable<size_t> {
        const ProfileLock held = co_await relock();
        std::vector<SpoolEntry> spool = load_offline_spool(own_fp, contact);
        if (spool_pulled(spool, blobs, unix_now()) > 0) save_offline_spool(held, spool, own_fp, contact);
        co_return spool.size();
    };
}

// One contact's part of a poll; the caller holds the contact's lock, and the
// profile lock is taken only for the local steps between relay requests,
// each time checking that the identity and the pin still stand (FootingMoved
// otherwise). Throws when a file of the contact is refused or cannot be
// written; a relay failure is said in `out` and ends this contact's relay
// traffic.
asio::awaitable<void> poll_contact(const RelayEndpoint& relay, const Identity& identity, const std::string& own_fp,
                                   const ContactEntry& contact, uint64_t hour, std::optional<uint64_t> last_poll,
                                   uint64_t start, bool& all_pulls_ok, OfflinePollResult& out) {
    const PublicKey& own = identity.public_key();
    const Relock relock = relock_for(own, contact);

    bool had_channel = false;
    size_t spool_entries = 0;
    std::vector<OutboxEntry> waiting;
    {
        const ProfileLock held = co_await relock();
        purge_expired(contact.name);
        std::optional<OfflineChannelState> stored = load_stored_offline_channel(contact.root, own, contact.key, own_fp);
        had_channel = stored.has_value();
        OfflineChannelState state = stored ? std::move(*stored) : fresh_offline_channel(contact.root, own, contact.key);
        settle_sent_journal(held, state, contact.name, own_fp, contact.key);
        // A refused file stops its contact before the relay is asked.
        SkippedSince since;
        load_skipped_keys(state.receive_chain, since, own_fp, contact.key);
        spool_entries = load_offline_spool(own_fp, contact.key).size();
        waiting = waiting_outbox(state);
    }
    // A contact never polled may have written before we had a channel: its
    // first poll looks back as far as the relay keeps anything.
    const uint64_t first = had_channel ? start : (hour > kPollLookbackHours ? hour - kPollLookbackHours : 0);

    // A deposit refused ends its own run (outbox, prekeys) and is left for
    // the next poll; a failed pull ends the contact's relay traffic and the
    // poll, so a relay that does not answer is waited for a few times, not
    // a few times per contact.
    const size_t accepted =
        co_await deposit_in_order(waiting, relay, offline_mailbox_location(contact.root, own, hour));
    co_await record_delivery(relock, contact, own, own_fp, std::span<const OutboxEntry>(waiting).first(accepted));

    std::exception_ptr failure;
    if (!co_await keep_up_prekeys(relock, relay, identity, own_fp, contact, hour,
                                  had_channel ? last_poll : std::nullopt, &failure))
        all_pulls_ok = false;

    // The first failed hour ends this contact's pulls, so no later message
    // is opened before an earlier one.
    bool spool_full = false;
    const SpoolAdd add = spool_adder(relock, own_fp, contact.key);
    for (uint64_t h = first; h <= hour && !failure && !spool_full; ++h)
        failure = co_await spool_location(add, spool_entries, relay,
                                          offline_mailbox_location(contact.root, contact.key, h), spool_full);
    if (spool_full) {
        // What the spool holds is recorded now; the rest waits at the relay
        // for the next poll, which searches the same hours again.
        all_pulls_ok = false;
        out.notices.push_back("more messages from '" + contact.name + "' wait at the relay: poll again");
    }
    if (failure) {
        all_pulls_ok = false;
        out.relay_failed = true;
        out.errors.push_back(relay_failure_text(relay.address, failure));
    }

    // Opened under the lock from what is on disk now. Plaintexts are in the
    // spool before the chain that opened them is: a crash between the two
    // writes opens nothing twice and loses nothing.
    SpoolOpening opening;
    std::vector<SpoolEntry> opened;
    {
        const ProfileLock held = co_await relock();
        OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
        SkippedSince since;
        load_skipped_keys(state.receive_chain, since, own_fp, contact.key);
        std::vector<SpoolEntry> spool = load_offline_spool(own_fp, contact.key);
        opening = open_spool(state, spool, unix_now(), unix_now_ms());
        save_opened_state(held, state, since, spool, own_fp, contact.key);
        test_kill_point("poll-saved");
        for (const SpoolEntry& e : spool)
            if (e.kind == SpoolKind::Opened) opened.push_back(copy_spool_entry(e));
    }

    // Media are fetched without the lock; the messages stay in the spool
    // until the history has them.
    std::vector<HistoryEntry> record;
    std::vector<PolledMessage> messages;
    std::set<uint64_t> recorded;
    for (SpoolEntry& e : opened) {
        const OfflineMessageParts message = split_offline_message(e.plaintext.get());
        std::string text = co_await recorded_text(relay, message);
        record.push_back(HistoryEntry{text, e.time, true});
        messages.push_back(PolledMessage{contact.name, message.id, std::move(text)});
        recorded.insert(e.seq);
    }
    if (!record.empty()) {
        const ProfileLock held = co_await relock();
        history_append_once(contact.name, record);
        test_kill_point("poll-recorded");
        std::vector<SpoolEntry> spool = load_offline_spool(own_fp, contact.key);
        std::erase_if(spool, [&](const SpoolEntry& e) {
            return e.kind == SpoolKind::Opened && recorded.contains(e.seq);
        });
        save_offline_spool(held, spool, own_fp, contact.key);
    }
    for (PolledMessage& m : messages) out.messages.push_back(std::move(m));
    if (opening.newly_kept > 0) out.notices.push_back(unreadable_notice(opening.newly_kept, contact.name));
    if (opening.given_up > 0) out.notices.push_back(given_up_notice(opening.given_up, contact.name));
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

std::string given_up_notice(size_t count, std::string_view contact) {
    return std::to_string(count) + " message(s) from '" + std::string(contact) +
           "' could not be read and were given up";
}

asio::awaitable<uint64_t> deliver_outbox(OfflineChannelState& state, const RelayEndpoint& relay,
                                         const QueueId& location) {
    const std::vector<OutboxEntry> waiting = waiting_outbox(state);
    const size_t accepted = co_await deposit_in_order(waiting, relay, location);
    mark_delivered(state, std::span<const OutboxEntry>(waiting).first(accepted));
    co_return accepted;
}

asio::awaitable<bool> withdraw_prekeys(OfflineChannelState& state, const RelayEndpoint& relay, Key32 root,
                                       const PublicKey& own, std::span<const uint64_t> hours,
                                       std::exception_ptr* failure) {
    std::vector<PrekeyId> back;
    const bool ok = co_await take_back_prekeys(relay, root, own, hours, back, failure);
    for (const PrekeyId& id : back) state.prekeys.erase(id);
    co_return ok;
}

asio::awaitable<bool> withdraw_prekeys(OfflineChannelState& state, const RelayEndpoint& relay, Key32 root,
                                       const PublicKey& own, uint64_t from, uint64_t to,
                                       std::exception_ptr* failure) {
    std::vector<uint64_t> hours;
    for (uint64_t h = from; h <= to; ++h) hours.push_back(h);
    co_return co_await withdraw_prekeys(state, relay, root, own, hours, failure);
}

uint64_t prekey_made_hour(const PrekeySecret& secret) {
    return secret.expires >= kPrekeyLifetime ? hour_epoch(secret.expires - kPrekeyLifetime) : 0;
}

bool prekeys_made_in_hour(const OfflineChannelState& state, uint64_t hour) {
    return std::any_of(state.prekeys.begin(), state.prekeys.end(),
                       [&](const auto& p) { return p.second.expires >= kPrekeyLifetime && prekey_made_hour(p.second) == hour; });
}

size_t prekeys_senders_may_take(const OfflineChannelState& state, uint64_t hour, uint64_t now) {
    return static_cast<size_t>(std::count_if(state.prekeys.begin(), state.prekeys.end(), [&](const auto& p) {
        return p.second.expires > now && prekey_made_hour(p.second) + 1 >= hour;
    }));
}

std::vector<uint64_t> prekey_hours_before(const OfflineChannelState& state, uint64_t before, uint64_t floor,
                                          uint64_t now) {
    std::set<uint64_t> hours;
    for (const auto& [id, secret] : state.prekeys) {
        const uint64_t h = prekey_made_hour(secret);
        if (secret.expires > now && h >= floor && h < before) hours.insert(h);
    }
    return {hours.begin(), hours.end()};
}

asio::awaitable<size_t> publish_prekeys(const ProfileLock& held, OfflineChannelState& state,
                                        const RelayEndpoint& relay, const Identity& identity, Key32 root,
                                        std::string_view own_fingerprint, const PublicKey& contact, uint64_t hour) {
    const std::vector<PrekeyBundle> bundles = make_prekeys(held, state, identity, own_fingerprint, contact);
    co_await deposit_prekeys(relay, identity.public_key(), root, hour, bundles);
    co_return bundles.size();
}

void require_offline_contact(const std::string& contact) {
    require_invite_not_lost(contact);
    (void)find_contact(contact);
}

asio::awaitable<void> take_prekeys_ahead(const RelayEndpoint& relay, std::string contact_name) {
    try {
        const ContactEntry contact = find_contact(contact_name);
        const ContactHold contact_held = co_await hold_contact(contact.key);
        PublicKey own{};
        {
            const ProfileLock held = co_await lock_profile();
            own = load_or_create_identity().public_key();
        }
        const Relock relock = relock_for(own, contact);
        (void)co_await relock();  // the pin still the one whose lock is held
        const std::string own_fp = compact_fingerprint(own);
        const uint64_t hour = hour_epoch(unix_now());
        PrekeysAtHand at = co_await gather_prekeys(relock, relay, contact.root, contact.key, own_fp, hour, false);
        std::vector<SpoolEntry> going_back = co_await keep_prekeys(relock, at, own_fp, contact.key, hour);
        co_await put_back_prekeys(relock, relay, contact.root, contact.key, own_fp, std::move(going_back));
    } catch (const std::exception&) {
        // The send that follows asks again and says what went wrong.
    }
}

namespace {

// One try of a send (send_offline_message). Throws FootingMoved, with
// nothing committed, when the identity or the pin changed while the
// profile lock was let go before the commit.
asio::awaitable<OfflineSendResult> send_once(const RelayEndpoint& relay, const std::string& contact_name,
                                             uint8_t kind, ByteView body, bool force, const RecordSent& record,
                                             const std::optional<std::string>& id) {
    // The contact's lock, held to the end, across processes: this contact's
    // deposits go one send or poll at a time, in order.
    const ContactEntry before = find_contact(contact_name);
    const ContactHold contact_held = co_await hold_contact(before.key);
    std::optional<Identity> loaded;
    {
        const ProfileLock held = co_await lock_profile();
        // A contact told of our new key may have re-pinned: nothing is sealed
        // under the old one while a rotation is unfinished.
        co_await finish_pending_rotation(held, relay);
        loaded.emplace(load_or_create_identity());
        // Re-pinned while we waited: that key's lock, from the start.
        if (!same_pin(find_contact(contact_name), before)) throw FootingMoved();
        // An earlier send stopped between its commit and its history is
        // recorded first, whatever the relay does with this one.
        const PublicKey& own = loaded->public_key();
        const std::string own_fp = compact_fingerprint(own);
        const OfflineChannelState state = load_offline_channel(before.root, own, before.key, own_fp);
        settle_sent_journal(held, state, contact_name, own_fp, before.key);
    }
    const Identity& identity = *loaded;
    const ContactEntry& contact = before;
    const PublicKey& own = identity.public_key();
    const std::string own_fp = compact_fingerprint(own);
    const Relock relock = relock_for(own, contact);

    const uint64_t hour = hour_epoch(unix_now());
    // An outage is not a contact without prekeys: giving up post-compromise
    // security would buy nothing, so a failed pull is the send's error. The
    // relay is asked without the profile lock.
    PrekeyPick pick = co_await pick_prekey(relock, relay, contact.root, contact.key, own_fp, hour);

    // The commit, under the profile lock: the channel is read now, as a poll
    // or another send may have left it.
    OfflineSendResult result;
    std::exception_ptr failure;
    bool journaled = false;
    std::vector<OutboxEntry> waiting;
    ProfileLock held = co_await relock();
    try {
        OfflineChannelState state = load_offline_channel(contact.root, own, contact.key, own_fp);
        // The journal takes one entry: what another send left is settled.
        settle_sent_journal(held, state, contact_name, own_fp, contact.key);
        if (!pick.bundle && !force)
            throw Error("no_prekey: '" + contact_name +
                            "' must come online to publish prekeys (or send with reduced security)",
                        ErrorKind::NoPrekey);
        result.id = id ? *id : next_offline_message_id();
        const SecretBytes plaintext(offline_message_plaintext(result.id, kind, body));
        if (waiting_envelopes(state) >= kMaxWaitingEnvelopes) throw Error("outbox full for '" + contact_name + "'");
        const uint64_t seq = state.send_chain.next;
        auto envelope = offline_encrypt(state, plaintext.get(), pick.bundle);
        if (!envelope) throw too_long_error(body.size(), result.id.size(), pick.bundle.has_value());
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
        try {
            save_offline_channel(held, state, own_fp, contact.key);
        } catch (const Error& e) {
            // Replaced, durability unknown: the file holds the envelope, which
            // goes out with this send or the next one. The message is sent;
            // undoing it would hand its prekey to the next message.
            if (e.kind() != ErrorKind::Unsynced) throw;
            result.warnings.push_back("the message was sent, but its channel file may not survive a power loss: " +
                                      error_chain_text(e));
        }
        waiting = waiting_outbox(state);
        // Committed: the envelope leaves with this send or the next one, so
        // the message is sent from here on, and recorded as such now.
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
    held.reset();

    // The deposits go without the profile lock, under the contact's; the
    // delivery is marked under the profile lock again, in the channel as it
    // is then.
    const size_t accepted =
        co_await deposit_in_order(waiting, relay, offline_mailbox_location(contact.root, own, hour));
    result.delivered = accepted;
    if (accepted > 0) {
        try {
            co_await record_delivery(relock, contact, own, own_fp,
                                     std::span<const OutboxEntry>(waiting).first(accepted));
        } catch (const FootingMoved&) {
            // Removed or rotated meanwhile: that channel is no longer ours to write.
        } catch (const std::exception& e) {
            // The envelopes already deposited go once more with the next send
            // or poll; the receiver drops the copies.
            result.warnings.push_back("the message was sent, but the channel file could not record its delivery: " +
                                      error_chain_text(e));
        }
    }
    // Bundles kept too long, or beyond what the spares keep; the message
    // went first.
    co_await put_back_prekeys(relock, relay, contact.root, contact.key, own_fp, std::move(pick.going_back));
    co_return result;
}

}  // namespace

asio::awaitable<OfflineSendResult> send_offline_message(RelayEndpoint relay, std::string contact_name,
                                                        uint8_t kind, Bytes body, bool force, RecordSent record,
                                                        std::optional<std::string> id) {
    const SecretBytes kept(std::move(body));  // wiped on every way out
    // An invite of theirs that someone else's answer won: nothing shares the root.
    require_invite_not_lost(contact_name);
    // A send that finds the identity or the pin changed before its commit (a
    // rotation, a removal, a re-pin) starts over with what stands now: a
    // channel started from a stale root would reuse keys.
    for (int attempt = 0;; ++attempt) {
        std::optional<OfflineSendResult> sent;
        try {
            sent.emplace(co_await send_once(relay, contact_name, kind, kept.get(), force, record, id));
        } catch (const FootingMoved&) {
        }
        if (sent) co_return std::move(*sent);
        if (attempt == 2)
            throw Error("the identity or the pin of '" + contact_name + "' kept changing; nothing was sent");
    }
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
    // The profile lock is held only for the local steps: here to read what
    // the poll starts from, then for each contact between its relay requests
    // (poll_contact), under the contact's own lock, and at the end to write
    // the poll epoch. Local operations never wait on the relay.
    std::optional<Identity> loaded;
    std::vector<ContactEntry> contacts;
    uint64_t hour = 0;
    std::optional<uint64_t> last_poll;
    {
        const ProfileLock held = co_await lock_profile();
        co_await finish_pending_rotation(held, relay);
        loaded.emplace(load_or_create_identity());
        const ContactMap map = load_contacts();
        // One person, one channel: a key pinned under two names is polled
        // once, under the first.
        std::set<PublicKey> seen;
        for (const auto& [name, c] : map)
            if (c.has_root && seen.insert(c.identity_key).second)
                contacts.push_back(ContactEntry{name, c.identity_key, c.pairwise_root});
        hour = hour_epoch(unix_now());
        last_poll = read_poll_epoch();
    }
    const Identity& identity = *loaded;
    const std::string own_fp = compact_fingerprint(identity.public_key());
    const uint64_t start = poll_start_hour(last_poll, hour);

    bool all_pulls_ok = true;
    OfflinePollResult result;
    for (const ContactEntry& contact : contacts) {
        // A relay that failed fails the next contact too: the poll ends.
        if (result.relay_failed) break;
        std::exception_ptr failed;
        bool refused = false;
        bool moved = false;
        try {
            // Never waited for while holding the profile lock.
            const ContactHold contact_held = co_await hold_contact(contact.key);
            co_await poll_contact(relay, identity, own_fp, contact, hour, last_poll, start, all_pulls_ok, result);
        } catch (const FootingMoved&) {
            moved = true;
        } catch (const std::exception& e) {
            failed = std::current_exception();
            refused = error_kind(e) == ErrorKind::InvalidData;
        }
        // Removed, re-pinned or rotated while polled: nothing to say, and
        // its hours are searched again by the next poll.
        if (moved) all_pulls_ok = false;
        if (!failed) continue;
        // Its hours are searched again by the next poll.
        all_pulls_ok = false;
        result.errors.push_back(error_chain_text(failed));
        // A damaged file stops its contact only; a file that cannot be
        // written (a full disk) would fail the next contact too.
        if (!refused) break;
    }
    const ProfileLock held = co_await lock_profile();
    // What follows speaks for the identity the poll ran under only.
    const bool same_identity =
        !load_pending_identity() && load_or_create_identity().public_key() == identity.public_key();
    // Every contact has a batch of the identity in place now, unless the
    // poll stopped short.
    if (same_identity && result.errors.empty() && prekeys_owed_by(identity.public_key())) clear_prekeys_owed(held);
    // Only a poll that pulled every hour moves on; otherwise the next one
    // searches the same hours again.
    if (same_identity && all_pulls_ok) write_poll_epoch(held, hour);
    co_return result;
}

asio::awaitable<OfflinePollResult> offline_poll(std::string relay) {
    co_return co_await offline_poll(relay_endpoint_from_env(std::move(relay)));
}

asio::awaitable<void> check_answers_after_poll(const RelayEndpoint& relay, OfflinePollResult& polled,
                                               std::vector<std::string>& said) {
    if (polled.relay_failed) co_return;
    try {
        // Invites answered here that their creators completed for someone else.
        said = co_await check_invite_answers(relay);
    } catch (const std::exception& e) {
        // Their store refused: only what concerns those invites waits.
        polled.errors.push_back(error_chain_text(e));
    }
}

asio::awaitable<void> offline_poll_body(std::string relay_address) {
    const RelayEndpoint relay = relay_endpoint_from_env(std::move(relay_address));
    OfflinePollResult result = co_await offline_poll(relay);
    std::vector<std::string> lost;
    co_await check_answers_after_poll(relay, result, lost);
    for (const PolledMessage& m : result.messages) {
        const bool media = !m.text.empty() && m.text.front() == kMediaMarkerMark;
        out_line("[" + m.contact + "] " + (media ? std::string("📷 [photo]") : m.text));
    }
    for (const std::string& notice : result.notices) err_line(notice);
    // "no new messages" only from a poll that could look everywhere.
    if (!result.messages.empty())
        out_line("✓ " + std::to_string(result.messages.size()) + " new message(s).");
    else if (result.errors.empty())
        out_line("no new messages.");
    for (const std::string& text : lost) out_line(text);
    if (result.errors.empty()) co_return;
    // Each on a line of its own; the last one is the command's failure.
    for (size_t i = 0; i + 1 < result.errors.size(); ++i) err_line("error: " + result.errors[i]);
    throw Error(result.errors.back());
}

void cmd_offline_send(const std::string& relay, const std::string& contact, const std::string& message,
                      bool force_no_pcs) {
    run_command_runtime([&]() { return offline_send_body(relay, contact, message, force_no_pcs); });
}

void cmd_offline_poll(const std::string& relay) {
    run_command_runtime([&]() { return offline_poll_body(relay); });
}

}  // namespace velmora
