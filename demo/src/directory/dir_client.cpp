// dir-publish, dir-lookup and dial.
#include "directory/dir_client.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/clock.hpp"
#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "chat/direct.hpp"
#include "derive.hpp"
#include "stores/stores.hpp"

namespace velmora {

namespace {

// The counter file holds one seq as a big-endian 64-bit value, so load_dir_seq refuses any other
// size as damaged.
constexpr size_t kDirSeqFileSize = 8;
// Above this difficulty the search takes long enough to say so first.
constexpr uint8_t kAnnouncePowAbove = 15;

// relay and contact are taken by value so the coroutine frame owns its copies, and the outcome is
// written through the reference for run_dir_lookup to read once the runtime has finished.
asio::awaitable<void> lookup_into(DirLookupOutcome& outcome, std::string relay, std::string contact) {
    outcome = co_await dir_lookup(std::move(relay), std::move(contact));
}

// The line for a lookup that found nothing to show; false for Found.
bool print_unresolved(const DirLookupOutcome& outcome, const std::string& contact) {
    switch (outcome.kind) {
        case DirLookupOutcome::Kind::NotPinned:
            out_line("no pinned contact named '" + contact + "' (run 'contacts' to list them).");
            return true;
        case DirLookupOutcome::Kind::NoRoot:
            out_line("no pairwise root for '" + contact +
                     "' yet — connect to them once (handshake) before resolving.");
            return true;
        case DirLookupOutcome::Kind::NoRecord:
            out_line("(no current directory record for '" + contact + "' — have they published one?)");
            return true;
        case DirLookupOutcome::Kind::Found:
            return false;
    }
    return false;
}

}  // namespace

// ---- the publication counter ----

std::string dir_seq_path() { return profile_file("dir-seq"); }

// For example, now 1000 with last 1000 gives 1001, with last 999 gives 1000, and with no last
// gives 1000; the maximum is checked first because last + 1 would wrap to 0.
std::optional<uint64_t> next_dir_seq(uint64_t now, std::optional<uint64_t> last) {
    if (!last) return now;
    if (*last == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    return std::max(now, *last + 1);
}

std::optional<uint64_t> load_dir_seq() {
    const std::string path = dir_seq_path();
    const std::optional<Bytes> file = read_store_file("directory counter", path);
    if (!file) return std::nullopt;
    // An absent file means no seq, while a present file of any size but 8 throws rather than
    // yielding a guessed counter.
    if (file->size() != kDirSeqFileSize)
        throw Error("directory counter " + path + " is damaged (not 8 bytes); move it aside to start afresh");
    return load_be64(file->data());
}

// Overwrites the file with the new seq; dir_publish calls this before any record sealed with that
// seq is deposited.
void store_dir_seq(uint64_t seq) {
    std::array<uint8_t, kDirSeqFileSize> bytes;
    store_be64(bytes.data(), seq);
    const std::string path = dir_seq_path();
    write_store_file("directory counter", path, bytes);
}

// ---- publish ----

asio::awaitable<void> dir_publish(RelayEndpoint relay, const Identity& identity, ContactMap contacts,
                                  std::vector<DirAddress> addresses) {
    const uint64_t now = unix_now();
    const uint64_t epoch = hour_epoch(unix_now());
    if (relay.pow_bits > kAnnouncePowAbove)
        out_line("computing proof of work (" + std::to_string(relay.pow_bits) + " bits per contact)…");

    // The counter is read and advanced only when at least one record will be sealed, so a run with
    // no rooted contacts leaves the file untouched and seq stays at now, unused.
    const bool any_root =
        std::any_of(contacts.begin(), contacts.end(), [](const auto& entry) { return entry.second.has_root; });
    uint64_t seq = now;
    if (any_root) {
        // The nonce of a record follows from its epoch and seq alone: a seq
        // used once must never seal other content. It is on disk before
        // anything sealed with it leaves.
        const auto next = next_dir_seq(now, load_dir_seq());
        if (!next) throw Error("directory counter " + dir_seq_path() + " is exhausted");
        seq = *next;
        store_dir_seq(seq);
    }
    // Expiry saturates instead of wrapping: a seq within kDirRecordLifetime of the uint64 maximum
    // gets the maximum itself, so the record is not born expired.
    const uint64_t expires =
        seq > std::numeric_limits<uint64_t>::max() - kDirRecordLifetime ? std::numeric_limits<uint64_t>::max()
                                                                         : seq + kDirRecordLifetime;

    size_t published = 0;
    size_t skipped = 0;
    for (const auto& [name, contact] : contacts) {
        // Sealing needs the contact's pairwise root, so contacts without one are only counted for
        // the summary.
        if (!contact.has_root) {
            ++skipped;
            continue;
        }
        auto sealed = seal_dir_record(contact.pairwise_root.span(), identity, seq, expires, addresses, epoch);
        // An oversized record ends the whole publish; copies already deposited for earlier
        // contacts stay on the relay.
        if (!sealed) throw Error("record exceeds size bounds");
        // Deposits run one after another, so each contact's line is printed only after its own
        // deposit returned.
        co_await deposit_blob(relay, sealed->locator, std::move(sealed->blob));
        out_line("  ✓ published to '" + name + "'");
        ++published;
    }
    // Nothing is deposited here only when no contact had a root, since a failing seal or deposit
    // throws instead.
    if (published == 0) {
        out_line("no contacts with an established pairwise root yet — connect to someone once, then re-run.");
        co_return;
    }
    const std::string skipped_text =
        skipped > 0 ? " (" + std::to_string(skipped) + " skipped: no root yet)" : std::string();
    out_line("✓ published your address to " + std::to_string(published) + " contact(s)" + skipped_text +
             " — they can now find you by identity.");
}

// ---- lookup ----

std::optional<DirectoryRecord> pick_dir_record(Key32 pairwise_root, const PublicKey& pinned,
                                               const std::vector<Bytes>& blobs, uint64_t now) {
    std::optional<DirectoryRecord> best;
    for (const Bytes& blob : blobs) {
        auto record = open_dir_record(pairwise_root, pinned, blob);
        // Blobs that do not open for this root and pinned key are skipped, and so is a record
        // whose expiry is at or before now.
        if (!record || record->expires <= now) continue;
        // Only a strictly greater seq replaces the best, so of two records with seq 7 the first
        // blob's is kept.
        if (!best || record->seq > best->seq) best = std::move(record);
    }
    return best;
}

asio::awaitable<DirLookupOutcome> dir_lookup(std::string relay, std::string contact) {
    const ContactMap contacts = load_contacts();
    const auto it = contacts.find(contact);
    // Both early answers come from the local contact store alone, before any relay endpoint is
    // built.
    if (it == contacts.end()) co_return DirLookupOutcome{DirLookupOutcome::Kind::NotPinned, {}};
    const Contact& pinned = it->second;
    if (!pinned.has_root) co_return DirLookupOutcome{DirLookupOutcome::Kind::NoRoot, {}};

    const RelayEndpoint relay_at = relay_endpoint_from_env(std::move(relay));
    const uint64_t now = unix_now();
    // A record waits at the location of the hour it was published in: this
    // hour's, or (published before the hour turned) the last one's.
    const uint64_t epochs[2] = {hour_epoch(unix_now()), hour_epoch(unix_now()) - 1};
    // The current hour is tried first and a record found there ends the search, so the previous
    // hour is read only when the first location holds nothing valid.
    for (const uint64_t epoch : epochs) {
        const auto locator = dir_locator(pinned.pairwise_root.span(), pinned.identity_key, epoch);
        const std::vector<Bytes> blobs = co_await peek_blobs(relay_at, locator);
        if (auto record = pick_dir_record(pinned.pairwise_root.span(), pinned.identity_key, blobs, now))
            co_return DirLookupOutcome{DirLookupOutcome::Kind::Found, std::move(*record)};
    }
    co_return DirLookupOutcome{DirLookupOutcome::Kind::NoRecord, {}};
}

DirLookupOutcome run_dir_lookup(const std::string& relay, const std::string& contact) {
    DirLookupOutcome outcome;
    run_command_runtime([&]() { return lookup_into(outcome, relay, contact); });
    return outcome;
}

AddressSplit split_addresses(std::span<const DirAddress> addresses) {
    AddressSplit split;
    for (const DirAddress& address : addresses) {
        // Only the first address of each kind is kept: for Direct a, Direct b, Onion c the split
        // is direct a and onion c.
        if (address.kind == DirAddressKind::Onion && !split.onion) split.onion = address.text;
        if (address.kind == DirAddressKind::Direct && !split.direct) split.direct = address.text;
    }
    return split;
}

// ---- the commands ----

void cmd_dir_publish(const std::string& relay, const std::string& onion, const std::optional<std::string>& direct) {
    const Identity identity = load_or_create_identity();
    const ContactMap contacts = load_contacts();
    const RelayEndpoint endpoint = relay_endpoint_from_env(relay);
    // The onion address always comes first, followed by the direct one when given.
    std::vector<DirAddress> addresses{{DirAddressKind::Onion, onion}};
    if (direct) addresses.push_back({DirAddressKind::Direct, *direct});
    // Identity, contacts and endpoint are all obtained before the runtime starts, so a failure in
    // reading them ends the command before any network work.
    run_command_runtime([&]() { return dir_publish(endpoint, identity, contacts, addresses); });
}

void cmd_dir_lookup(const std::string& relay, const std::string& contact) {
    const DirLookupOutcome outcome = run_dir_lookup(relay, contact);
    // A lookup that found no record prints its reason and ends here.
    if (print_unresolved(outcome, contact)) return;
    out_line("📇 '" + contact + "' (" + fingerprint_groups(outcome.record.identity) + ") — current address(es):");
    for (const DirAddress& address : outcome.record.addresses) {
        if (address.kind == DirAddressKind::Direct)
            out_line("   direct: " + address.text + "  (calls — reveals IP to you)");
        else
            out_line("   onion:  " + address.text);
    }
}

void cmd_dial(const std::string& relay, const std::string& contact) {
    const DirLookupOutcome outcome = run_dir_lookup(relay, contact);
    if (print_unresolved(outcome, contact)) return;
    const AddressSplit split = split_addresses(outcome.record.addresses);
    // An onion address cannot be used in this build, so its notice is printed, and a direct
    // address, if also present, is still dialled.
    if (split.onion)
        out_line("'" + contact +
                 "' publishes a .onion, but this build has no Tor support (rebuild velmora-demo with the "
                 "anonymous transport enabled to reach it there)");
    if (split.direct) {
        out_line("dialing '" + contact + "' by identity over a direct connection → " + *split.direct);
        // The lookup's runtime has ended; the session gets the command's own.
        connect_command(*split.direct, "", ExpectedPeer{contact, outcome.record.identity});
        return;
    }
    // This line is printed only when neither kind was found, since otherwise an onion notice has
    // already been given.
    if (!split.onion) out_line("'" + contact + "' has no usable address in their record.");
}

}  // namespace velmora
