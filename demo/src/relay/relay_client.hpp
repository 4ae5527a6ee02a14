// The relay client: the primitives every relay-using command calls (connect,
// deposit, pull, peek), the settings they read from the environment and the
// reply encodings a relay and its clients share.
//
// Every client call is one TCP connection carrying one request frame and one
// reply frame. A pull may need several such calls when the queue holds more
// than one reply frame can carry; pull_blobs makes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/framing.hpp"
#include "base/timeout.hpp"
#include "bytes.hpp"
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

// What every relay request of a client needs, made once per operation and
// handed down to each request it makes. The address is looked up on the
// first connection and the answer kept for every later one: copies of an
// endpoint share it, so an operation that makes many requests (a poll over
// many hours, the chunks of an upload side by side) looks its relay up once.
// A failed lookup is kept too: the operation's later requests fail with the
// same error rather than each waiting on the resolver again.
class RelayEndpoint {
public:
    RelayEndpoint(std::string address, RelayKey key, uint8_t pow_bits);

    std::string address;  // host:port as the user typed it; fixed once made
    RelayKey key;
    uint8_t pow_bits = kDefaultRelayPowBits;

    // The addresses `address` stands for, in the resolver's order: looked up
    // by the first caller, while any other waits for that answer.
    asio::awaitable<std::vector<tcp::endpoint>> resolved() const;
    // How many lookups this endpoint and its copies have made (a test seam).
    uint64_t lookups() const noexcept;

private:
    struct Lookup;
    std::shared_ptr<Lookup> lookup_;
};
// Reads the key (warning when it is malformed) and the proof-of-work bits.
RelayEndpoint relay_endpoint_from_env(std::string address);

// The first four bytes as 8 lowercase hex digits; callers append "…".
std::string short_token(std::span<const uint8_t, 32> token);

// ---------------------------------------------------------------------------
// Timeouts

inline constexpr std::chrono::seconds kRelayConnectTimeout{10};
inline constexpr std::chrono::seconds kRelayIoTimeout{30};

// ---------------------------------------------------------------------------
// Wire

// The relay's frames are the program's frames: what the core sizes for one
// deposit must fit the frame the client writes.
static_assert(kMaxFrameBody == kRelayFrameBodyLimit);
// Largest blob a deposit can carry: the request header and the blob share one
// frame.
inline constexpr uint64_t kMaxDepositBlob = kRelayFrameBodyLimit - kRelayRequestHeaderSize;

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

// Every call below is one request or more for one operation: the endpoint's
// lookup is shared by them all.

// Refuses onion hosts before any lookup; otherwise connects to the first of
// the relay's addresses that answers.
asio::awaitable<tcp::socket> relay_connect(const RelayEndpoint& relay);

// Sends one request (header only) of kind Pull or Peek and returns the blobs
// of a Blobs reply (empty for any other non-rejection reply). The request is
// complete already: the endpoint's key and bits are not used.
asio::awaitable<std::vector<Bytes>> relay_exchange(const RelayEndpoint& relay, RelayRequest request, uint8_t kind);

// Copies of the location's blobs (as many as one reply carries); the relay
// keeps them.
asio::awaitable<std::vector<Bytes>> peek_blobs(const RelayEndpoint& relay, QueueId location);
// The location's blobs, removed from the relay. Pulls again while the relay
// announces more than it could send in one reply. Throws when the first
// exchange fails; a later failure ends the pull with what came so far.
asio::awaitable<std::vector<Bytes>> pull_blobs(const RelayEndpoint& relay, QueueId location);
// The same, telling a short pull from a complete one: `failure` is set when
// an exchange failed, the first or a later one (the blobs of earlier rounds
// are gone from the relay, and what is left there stays queued).
struct PullOutcome {
    std::vector<Bytes> blobs;
    std::exception_ptr failure;
};
asio::awaitable<PullOutcome> pull_blobs_outcome(const RelayEndpoint& relay, QueueId location);
// One pull request: the blobs of one reply, removed from the relay, and the
// count the relay announced (above the blobs' number when more wait).
// Throws the exchange's failure.
asio::awaitable<BlobListReply> take_blobs_once(const RelayEndpoint& relay, QueueId location);
// Stores blob (at most kMaxDepositBlob bytes) at the location.
asio::awaitable<void> deposit_blob(const RelayEndpoint& relay, QueueId location, Bytes blob);

// Upper bound on pulls in one pull_blobs call; what is left stays queued.
inline constexpr unsigned kMaxPullRounds = 1024;

}  // namespace velmora
