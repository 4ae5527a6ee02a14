// The directory commands: publishing where this profile can be reached, once
// per rooted contact, looking a contact's current address up by identity,
// and dialling the contact there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bytes.hpp"
#include "contacts.hpp"
#include "directory.hpp"
#include "identity.hpp"
#include "relay/relay_client.hpp"

namespace velmora {

namespace asio = boost::asio;

// A published record is used for a week after its publication.
inline constexpr uint64_t kDirRecordLifetime = 604'800;

// ---- the publication counter ----

// The profile file that holds the last published seq, 8 bytes big-endian.
std::string dir_seq_path();
// The seq of the next publication: now, or one more than the last when that
// is not earlier (two publications in one second, or a clock set back). The
// record's nonce is derived from the epoch and seq, so two different records
// must never share a seq. Absent when the last seq is the largest there is.
[[nodiscard]] std::optional<uint64_t> next_dir_seq(uint64_t now, std::optional<uint64_t> last);
// Absent when nothing was ever published. Throws when the file exists but
// cannot be read or is not 8 bytes.
std::optional<uint64_t> load_dir_seq();
// Throws when the file cannot be written.
void store_dir_seq(uint64_t seq);

// ---- publish ----

// Seals the record for every contact with a pairwise root and deposits each
// copy, printing a line per contact and a summary.
asio::awaitable<void> dir_publish(RelayEndpoint relay, const Identity& identity, ContactMap contacts,
                                  std::vector<DirAddress> addresses);

// ---- lookup ----

struct DirLookupOutcome {
    enum class Kind { NotPinned, NoRoot, NoRecord, Found };
    Kind kind = Kind::NotPinned;
    DirectoryRecord record;  // when Found; its identity is the pinned key
};

// Among the blobs found at one location: the record with the greatest seq
// that opens for this root and key and has not expired at `now`; among equal
// seq values the first one.
[[nodiscard]] std::optional<DirectoryRecord> pick_dir_record(Key32 pairwise_root, const PublicKey& pinned,
                                                             const std::vector<Bytes>& blobs, uint64_t now);

// The contact's current record: this hour's location first, then the last
// hour's. Contacts unknown or without a root are answered without the relay.
asio::awaitable<DirLookupOutcome> dir_lookup(std::string relay, std::string contact);
// dir_lookup on a runtime of its own.
DirLookupOutcome run_dir_lookup(const std::string& relay, const std::string& contact);

struct AddressSplit {
    std::optional<std::string> onion;
    std::optional<std::string> direct;
};
// The first address of each kind.
AddressSplit split_addresses(std::span<const DirAddress> addresses);

}  // namespace velmora
