/*
 * Keeps each contact's offline files on disk: channel state, the spool of pulled envelopes, the
 * sent journal, spare prekeys and skipped receive keys. Each file is sealed at rest under the
 * device key with a label of its own kind, and is named from the own fingerprint plus a compact
 * contact fingerprint. Savers take a ProfileLock reference as proof that the caller holds the
 * profile lock. Entry lists share one serializer, and an empty list removes its file, so loading a
 * missing file gives back the same empty list. The file also reads and writes the poll-epoch hour
 * and makes message ids.
 */
#include "offline/offline_store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/test_seam.hpp"
#include "contacts.hpp"
#include "utf8.hpp"
#include "derive.hpp"
#include "stores/stores.hpp"

namespace velmora {

// The first 8 bytes of the key in hex, so always 16 characters.
std::string compact_fingerprint(const PublicKey& key) { return to_hex(ByteView(key).first(8)); }

// ---- channel file ----

namespace {

// The name is kind, then own fingerprint, '-', then the compact contact fingerprint; for example,
// kind "offline-spool-" with own fingerprint F gives "offline-spool-F-" followed by 16 hex digits,
// resolved inside the profile by profile_file.
std::string pair_file(std::string_view kind, std::string_view own_fingerprint, const PublicKey& contact_key) {
    std::string name(kind);
    name += own_fingerprint;
    name += '-';
    name += compact_fingerprint(contact_key);
    return profile_file(name);
}

// Seals `content` under `label` and writes it as the whole file, or
// removes the file when there is nothing to keep; throws on failure.
void write_side_file(std::string_view what, const std::string& path, std::string_view label,
                     const std::optional<SecretBytes>& content, bool empty) {
    // Nothing to keep means no file at all; a failed removal throws an Os error carrying errno,
    // read before anything else can overwrite it.
    if (empty) {
        if (remove_file_synced(path)) return;
        const int err = errno;
        throw Error("cannot remove " + std::string(what) + " " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
    // A missing content here means the serializer refused the data as over the file's limits, so
    // nothing is written and the old file stays.
    if (!content) throw Error(std::string(what) + " " + path + " is over the file's limits; not saved");
    const Bytes sealed = seal_at_rest(device_key(), as_bytes(label), content->get());
    write_store_file(what, path, sealed);
}

constexpr std::string_view kChannelWhat = "offline channel file";
constexpr std::string_view kSpoolWhat = "offline spool file";
constexpr std::string_view kSkippedWhat = "skipped keys file";

}  // namespace

std::string offline_channel_path(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return pair_file("offline-", own_fingerprint, contact_key);
}

std::string offline_spool_path(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return pair_file("offline-spool-", own_fingerprint, contact_key);
}

std::string skipped_keys_path(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return pair_file("offline-skipped-", own_fingerprint, contact_key);
}

namespace {

// The opener yields nothing when unsealing or parsing fails; when open_store_file returns no value
// the caller gets an empty list. The plaintext is held in SecretBytes only while it is parsed.
std::vector<SpoolEntry> load_entries(std::string_view what, const std::string& path, std::string_view label) {
    auto entries = open_store_file(what, path, [&](ByteView blob) -> std::optional<std::vector<SpoolEntry>> {
        auto opened = open_at_rest(device_key(), as_bytes(label), blob);
        if (!opened) return std::nullopt;
        const SecretBytes content(std::move(*opened));
        return offline_spool_from_bytes(content.get());
    });
    return entries ? std::move(*entries) : std::vector<SpoolEntry>{};
}

void save_entries(std::string_view what, const std::string& path, std::string_view label,
                  const std::vector<SpoolEntry>& entries) {
    // An empty list removes the file instead of writing one.
    if (entries.empty()) {
        write_side_file(what, path, label, std::nullopt, true);
        return;
    }
    write_side_file(what, path, label, offline_spool_to_bytes(entries), false);
}

constexpr std::string_view kSentWhat = "offline sent journal";
constexpr std::string_view kSparesWhat = "spare prekeys file";

}  // namespace

std::vector<SpoolEntry> load_offline_spool(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return load_entries(kSpoolWhat, offline_spool_path(own_fingerprint, contact_key), kOfflineSpoolAtRestLabel);
}

// Moves each acceptable blob into the spool as a Pulled entry stamped with `now`; skipped blobs
// stay in `blobs`. The count returned is of entries added, not of blobs given.
size_t spool_pulled(std::vector<SpoolEntry>& spool, std::vector<Bytes>& blobs, uint64_t now) {
    size_t added = 0;
    for (Bytes& blob : blobs) {
        // Too short to hold the sequence number, or larger than a spooled envelope may be: dropped
        // without a word.
        if (blob.size() < kEnvelopeSeqSize || blob.size() > kMaxSpooledEnvelopeSize) continue;
        // Peeked before it was taken, or deposited twice: one entry per envelope.
        if (std::any_of(spool.begin(), spool.end(), [&](const SpoolEntry& e) { return e.envelope == blob; }))
            continue;
        SpoolEntry e;
        e.kind = SpoolKind::Pulled;
        // The sequence number is the envelope's first 8 bytes, big-endian; the size check above
        // guarantees they exist.
        e.seq = load_be64(blob.data());
        e.time = now;
        e.envelope = std::move(blob);
        spool.push_back(std::move(e));
        ++added;
    }
    return added;
}

// Leaves room for two full replies, such as a location's peek and its take, so a pull never starts
// when its replies could push the spool past kMaxSpoolEntries.
bool spool_has_room_for_pull(size_t entries) { return entries + 2 * kMaxSpooledPerReply <= kMaxSpoolEntries; }

void save_offline_spool(const ProfileLock&, const std::vector<SpoolEntry>& entries, std::string_view own_fingerprint,
                        const PublicKey& contact_key) {
    save_entries(kSpoolWhat, offline_spool_path(own_fingerprint, contact_key), kOfflineSpoolAtRestLabel, entries);
}

std::string sent_journal_path(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return pair_file("offline-sent-", own_fingerprint, contact_key);
}

std::vector<SpoolEntry> load_sent_journal(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return load_entries(kSentWhat, sent_journal_path(own_fingerprint, contact_key), kSentJournalAtRestLabel);
}

void save_sent_journal(const ProfileLock&, const std::vector<SpoolEntry>& entries, std::string_view own_fingerprint,
                       const PublicKey& contact_key) {
    save_entries(kSentWhat, sent_journal_path(own_fingerprint, contact_key), kSentJournalAtRestLabel, entries);
}

// Records in the history the journal's sent texts whose sequence numbers the channel's send chain
// has passed, then clears the journal.
void settle_sent_journal(const ProfileLock& held, const OfflineChannelState& state, std::string_view contact_name,
                         std::string_view own_fingerprint, const PublicKey& contact_key) {
    const std::vector<SpoolEntry> journal = load_sent_journal(own_fingerprint, contact_key);
    if (journal.empty()) return;
    std::vector<HistoryEntry> committed;
    for (const SpoolEntry& e : journal) {
        // With send_chain.next = 5, entries of seq 3 and 4 are recorded and one of seq 5 is not;
        // the journal is emptied in either case.
        if (e.seq >= state.send_chain.next) continue;
        const Bytes& text = e.plaintext.get();
        committed.push_back(HistoryEntry{std::string(text.begin(), text.end()), e.time, false});
    }
    // Appending through history_append_once means a text already in the history is not added
    // again.
    history_append_once(contact_name, committed);
    save_sent_journal(held, {}, own_fingerprint, contact_key);
}

std::string prekey_spares_path(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return pair_file("offline-spare-", own_fingerprint, contact_key);
}

// A spare's seq packs its state into the top byte and its hour into the bits of kSpareHourMask.
SpareState spare_state(const SpoolEntry& spare) {
    const auto top = static_cast<uint8_t>(spare.seq >> 56);
    // A top byte above GoingBack's value reads as Peeked.
    return top <= static_cast<uint8_t>(SpareState::GoingBack) ? static_cast<SpareState>(top) : SpareState::Peeked;
}

uint64_t spare_hour(const SpoolEntry& spare) { return spare.seq & kSpareHourMask; }

void set_spare(SpoolEntry& spare, SpareState state, uint64_t hour) {
    // Hour bits outside kSpareHourMask are dropped, so spare_hour returns the hour masked, not as
    // given.
    spare.seq = (static_cast<uint64_t>(state) << 56) | (hour & kSpareHourMask);
}

std::vector<SpoolEntry> load_prekey_spares(std::string_view own_fingerprint, const PublicKey& contact_key) {
    return load_entries(kSparesWhat, prekey_spares_path(own_fingerprint, contact_key), kPrekeySparesAtRestLabel);
}

void save_prekey_spares(const ProfileLock&, const std::vector<SpoolEntry>& spares, std::string_view own_fingerprint,
                        const PublicKey& contact_key) {
    save_entries(kSparesWhat, prekey_spares_path(own_fingerprint, contact_key), kPrekeySparesAtRestLabel, spares);
}

// The opener fills `chain` and `since` in place and its result is discarded.
void load_skipped_keys(ReceiveChain& chain, SkippedSince& since, std::string_view own_fingerprint,
                       const PublicKey& contact_key) {
    (void)open_store_file(kSkippedWhat, skipped_keys_path(own_fingerprint, contact_key),
                          [&](ByteView blob) -> std::optional<bool> {
                              auto opened = open_at_rest(device_key(), as_bytes(kSkippedKeysAtRestLabel), blob);
                              if (!opened) return std::nullopt;
                              const SecretBytes content(std::move(*opened));
                              if (!skipped_keys_from_bytes(chain, since, content.get())) return std::nullopt;
                              return true;
                          });
}

void save_skipped_keys(const ProfileLock&, ReceiveChain& chain, SkippedSince& since, std::string_view own_fingerprint,
                       const PublicKey& contact_key) {
    const uint64_t now = unix_now();
    (void)prune_skipped_keys(chain, since, now > kSkippedKeyLifetime ? now - kSkippedKeyLifetime : 0, now);
    const std::string path = skipped_keys_path(own_fingerprint, contact_key);
    // No skipped keys left after pruning removes the file.
    if (chain.skipped.empty()) {
        write_side_file(kSkippedWhat, path, kSkippedKeysAtRestLabel, std::nullopt, true);
        return;
    }
    write_side_file(kSkippedWhat, path, kSkippedKeysAtRestLabel, skipped_keys_to_bytes(chain, since, now), false);
}

// Writes the spool first and the channel last, so a crash between them leaves the channel file as
// it stood before this step.
void save_opened_state(const ProfileLock& held, OfflineChannelState& state, SkippedSince& since,
                       const std::vector<SpoolEntry>& spool, std::string_view own_fingerprint,
                       const PublicKey& contact_key) {
    save_offline_spool(held, spool, own_fingerprint, contact_key);
    // A named crash point between the spool write and the rest, used by tests to stop the process
    // there.
    test_kill_point("poll-opened");
    save_skipped_keys(held, state.receive_chain, since, own_fingerprint, contact_key);
    save_offline_channel(held, state, own_fingerprint, contact_key);
}

void remove_offline_channel_files(const ProfileLock& held, std::string_view own_fingerprint,
                                  const PublicKey& contact_key) {
    remove_pair_files(held, own_fingerprint, contact_key);
}

// A fresh channel is made only when load_stored_offline_channel returns no state.
OfflineChannelState load_offline_channel(Key32 pairwise_root, const PublicKey& own_key, const PublicKey& contact_key,
                                         std::string_view own_fingerprint) {
    auto state = load_stored_offline_channel(pairwise_root, own_key, contact_key, own_fingerprint);
    if (!state) return fresh_offline_channel(pairwise_root, own_key, contact_key);
    return std::move(*state);
}

std::optional<OfflineChannelState> load_stored_offline_channel(Key32 pairwise_root, const PublicKey& own_key,
                                                               const PublicKey& contact_key,
                                                               std::string_view own_fingerprint) {
    const std::string path = offline_channel_path(own_fingerprint, contact_key);
    // A channel file that exists but does not open is never replaced by a
    // fresh channel: that would derive the same keys again and reuse them.
    const uint64_t now = unix_now();
    // Clamped so that a clock earlier than kPrekeyGraceSeconds gives a cutoff of 0 rather than
    // wrapping around.
    const uint64_t cutoff = now > kPrekeyGraceSeconds ? now - kPrekeyGraceSeconds : 0;
    return open_store_file(
        kChannelWhat, path,
        [&](ByteView blob) -> std::optional<OfflineChannelState> {
            auto opened = open_at_rest(device_key(), as_bytes(kOfflineChannelAtRestLabel), blob);
            if (!opened) return std::nullopt;
            const SecretBytes content(std::move(*opened));
            return offline_channel_from_bytes(pairwise_root, own_key, contact_key, cutoff, content.get());
        },
        kDamagedChannelAdvice);
}

// Takes the lock reference only as proof that the caller holds it.
void save_offline_channel(const ProfileLock&, const OfflineChannelState& state, std::string_view own_fingerprint,
                          const PublicKey& contact_key) {
    const std::string path = offline_channel_path(own_fingerprint, contact_key);
    auto content = offline_channel_to_bytes(state);
    // The send and poll keep within the file's limits; this guards the rule
    // that a file we write must load again.
    if (!content) throw Error("offline channel for " + path + " is over the file's limits; not saved");
    const Bytes sealed = seal_at_rest(device_key(), as_bytes(kOfflineChannelAtRestLabel), content->get());
    // Synced: a state lost in a crash after the envelope left would hand
    // its chain key and nonce to the next message.
    write_store_file(kChannelWhat, path, sealed);
}

// ---- poll-epoch file ----

std::string poll_epoch_path() { return profile_file("offline-pollepoch"); }

// An absent file gives no hour; a file of the wrong size throws InvalidData rather than being
// taken for "poll from now".
std::optional<uint64_t> read_poll_epoch() {
    const std::string path = poll_epoch_path();
    const std::optional<Bytes> content = read_store_file("poll-epoch file", path);
    if (!content) return std::nullopt;
    if (content->size() != kPollEpochSize)
        throw Error("poll-epoch file " + path + " is damaged (" + std::to_string(content->size()) +
                        " bytes, not 8); remove it to poll from the current hour on",
                    ErrorKind::InvalidData);
    return load_be64(content->data());
}

void write_poll_epoch(const ProfileLock&, uint64_t hour) {
    // The hour goes to disk as its epoch bytes through an atomic write whose result is discarded.
    const auto bytes = hour_epoch_bytes(hour);
    (void)write_file_atomic(poll_epoch_path(), bytes);
}

// The poll starts one hour before the stored one, but never earlier than kPollLookbackHours back;
// for example, stored 100 and current 105 give 99 when the lookback reaches that far. A stored 0
// gives 0, and no stored hour gives the current one.
uint64_t poll_start_hour(std::optional<uint64_t> stored, uint64_t current) {
    if (!stored) return current;
    const uint64_t earliest = current > kPollLookbackHours ? current - kPollLookbackHours : 0;
    return std::max(*stored > 0 ? *stored - 1 : 0, earliest);
}

// ---- message plaintext ----

std::string next_offline_message_id() {
    // The counter is shared by all calls in the process and starts at 0 there; fetch_add gives
    // each call its own suffix, as in "<seconds>-0", then "<seconds>-1".
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1);
    return std::to_string(unix_now()) + "-" + std::to_string(n);
}


}  // namespace velmora
