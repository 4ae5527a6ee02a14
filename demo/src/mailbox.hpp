// The relay protocol on the program side: the client primitives every
// relay-using command calls (connect, deposit, pull, peek), the settings they
// read from the environment, the relay server's request handling and its
// snapshot file, and the passphrase mailbox tasks.
//
// Every client call is one TCP connection carrying one request frame and one
// reply frame. A pull may need several such calls when the queue holds more
// than one reply frame can carry; pull_blobs makes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bytes.hpp"
#include "error.hpp"
#include "framing.hpp"
#include "net.hpp"
#include "relay_store.hpp"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Settings

inline constexpr uint8_t kDefaultRelayPowBits = 20;
inline constexpr uint64_t kDefaultRelayTtl = 1'209'600;  // 14 days
inline constexpr std::string_view kDefaultRelayDataPath = "relay-store.bin";
inline constexpr std::string_view kRelayKeyWarning = "relay key must be 64 hex chars (32 bytes); ignoring.";

using RelayKey = std::optional<Secret<32>>;

// VELMORA_RELAY_KEY: 64 hex digits after trimming white space. Anything else
// that is set (wrong length, a non-hex digit, not UTF-8, empty) prints the
// warning on standard error and gives no key, so a mistyped key is never
// silently ignored. Unset: no key, no message.
RelayKey relay_key_from_env();
// VELMORA_RELAY_POW: decimal 0-255, optional leading "+", no trimming; 20
// otherwise.
uint8_t relay_pow_from_env();
// VELMORA_RELAY_TTL: decimal u64 seconds, optional leading "+"; 14 days
// otherwise.
uint64_t relay_ttl_from_env();
// VELMORA_RELAY_DATA when set and UTF-8, else "relay-store.bin".
std::string relay_data_path_from_env();

// Decimal digits with an optional leading "+" and nothing else; absent on
// overflow of max.
[[nodiscard]] std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);

// What every relay operation of a client needs, read afresh per operation.
struct RelayEndpoint {
    std::string address;  // host:port as the user typed it
    RelayKey key;
    uint8_t pow_bits = kDefaultRelayPowBits;
};
RelayEndpoint relay_endpoint_from_env(std::string address);

// The first four bytes as 8 lowercase hex digits; callers append "…".
std::string short_token(std::span<const uint8_t, 32> token);

// Unix seconds from the real-time clock, 0 before 1970.
uint64_t unix_now();

// ---------------------------------------------------------------------------
// Timeouts

inline constexpr std::chrono::seconds kRelayConnectTimeout{10};
inline constexpr std::chrono::seconds kRelayIoTimeout{30};
// A relay drops a connection that sends no complete request for this long.
inline constexpr std::chrono::seconds kRelayIdleTimeout{30};

namespace detail {
// What an operation raced against a timer ended with. A plain struct, not a
// variant: || flattens variants into its own result.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
    // A failing branch of || never wins the race, so failures become values
    // here and the other branch (the timer) is cancelled at once.
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(op);
        else
            out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}
}  // namespace detail

// Runs op, cancelling it after limit; then fails with what (kind TimedOut).
// Call it from a strand: op and its timer complete concurrently otherwise.
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit, std::string what) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) throw Error(std::move(what), ErrorKind::TimedOut);
    auto& outcome = std::get<0>(raced);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

// ---------------------------------------------------------------------------
// Wire

// Largest blob a deposit can carry: the request header and the blob share one
// frame.
inline constexpr uint64_t kMaxDepositBlob = kMaxFrameBody - kRelayRequestHeaderSize;

// count u32, then each blob as length u32 and bytes.
Bytes encode_blob_list(const std::vector<Bytes>& blobs);
// The same with a count larger than the blobs present: a relay announces this
// way that the queue holds more than one reply could carry. A reader stops at
// the end of the body, so it keeps the blobs present.
Bytes encode_blob_list(const std::vector<Bytes>& blobs, uint32_t announced);

struct BlobListReply {
    std::vector<Bytes> blobs;
    uint32_t announced = 0;  // the count field (0 for a body under 4 bytes)
};
// Lenient: stops, keeping what it read, at the first entry that does not fit
// in the body or after count entries; trailing bytes are ignored.
[[nodiscard]] BlobListReply decode_blob_list(ByteView body);

// Host part of a relay address: what stands before the last ":" when only
// digits follow it, else the whole text.
std::string_view relay_host_part(std::string_view address);

// ---------------------------------------------------------------------------
// Client


// Refuses onion hosts before any lookup; otherwise resolves host:port and
// connects to the first address that answers.
asio::awaitable<tcp::socket> relay_connect(std::string address);

// Sends one request (header only) of kind Pull or Peek and returns the blobs
// of a Blobs reply (empty for any other non-rejection reply).
asio::awaitable<std::vector<Bytes>> relay_exchange(std::string address, RelayRequest request, uint8_t kind);

// Copies of the location's blobs (as many as one reply carries); the relay
// keeps them.
asio::awaitable<std::vector<Bytes>> peek_blobs(std::string address, RelayKey key, QueueId location, uint8_t bits);
// The location's blobs, removed from the relay. Pulls again while the relay
// announces more than it could send in one reply.
asio::awaitable<std::vector<Bytes>> pull_blobs(std::string address, RelayKey key, QueueId location, uint8_t bits);
// Stores blob (at most kMaxDepositBlob bytes) at the location.
asio::awaitable<void> deposit_blob(std::string address, RelayKey key, QueueId location, Bytes blob, uint8_t bits);

// Upper bound on pulls in one pull_blobs call; what is left stays queued.
inline constexpr unsigned kMaxPullRounds = 1024;

// ---------------------------------------------------------------------------
// Relay server

// What a Blobs reply may hold: one whole frame body.
inline constexpr uint64_t kRelayReplyBudget = kMaxFrameBody;

struct RelaySettings {
    uint8_t pow_bits = kDefaultRelayPowBits;
    uint64_t ttl = kDefaultRelayTtl;
    RelayKey key;
    std::string data_path{kDefaultRelayDataPath};
};
// Reads the settings in their fixed order: difficulty, ttl, key, data path.
RelaySettings relay_settings_from_env();

// The relay's state, shared by every task behind one lock. The lock is held
// only around synchronous store work and snapshot writes, never across I/O
// on a connection.
struct RelayServerState {
    std::mutex mutex;
    RelayState state;
    std::string data_path;
    // Changes are counted under `mutex`. A snapshot is encoded under `mutex`
    // but written and flushed to disk under `persist_mutex` alone, so store
    // operations go on during the slow disk write, and the next write covers
    // all of them: a request whose change a snapshot already holds does not
    // write again. `persisted` (the last change on disk) is guarded by
    // persist_mutex, which is always taken before `mutex`.
    uint64_t changes = 0;
    std::mutex persist_mutex;
    uint64_t persisted = 0;
};

struct RelayReply {
    uint8_t kind = 0;
    Bytes body;
    std::optional<std::string> log_line;  // printed on standard output after the reply
};
// Answers one request frame at relay time now; persists the snapshot after an
// accepted deposit and after a pull that returned blobs.
RelayReply relay_handle_request(RelayServerState& shared, Frame frame, uint64_t now);

// The snapshot file: count u32, then records of queue id, stored_at u64,
// length u32 and the blob.
Bytes serialize_relay_state(const RelayState& state);
// Appends the snapshot's records to state in file order; stops quietly at the
// first record that does not fit and returns the number restored.
size_t load_relay_snapshot(RelayState& state, ByteView file);
// The name the snapshot is written under before it is renamed into place: the
// data path's extension replaced by "tmp", never the data path itself.
std::string relay_snapshot_temp_path(const std::string& data_path);
// Writes, syncs and renames the snapshot; on failure prints the warning on
// standard error and returns false (the old file stays as it was).
[[nodiscard]] bool persist_relay_state(const RelayState& state, const std::string& data_path);
// Writes an already encoded snapshot the same way.
[[nodiscard]] bool write_relay_snapshot(ByteView snapshot, const std::string& data_path);

// Loads the snapshot, binds, prints the banner, then serves until the process
// ends. Returns only by throwing (a bad snapshot file or bind address).
asio::awaitable<void> relay_serve(std::string bind_addr, RelaySettings settings);

// ---------------------------------------------------------------------------
// Passphrase mailbox

asio::awaitable<void> mailbox_send(std::string address, Secret<32> queue_secret, Bytes message, RelayKey key,
                                   uint8_t bits);
asio::awaitable<void> mailbox_recv(std::string address, Secret<32> queue_secret, RelayKey key, uint8_t bits);

}  // namespace velmora
