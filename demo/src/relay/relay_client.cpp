// Relay client side: settings from the environment, the reply encodings and
// the connect / deposit / pull / peek primitives.
#include "relay/relay_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "base/async_mutex.hpp"
#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/output.hpp"
#include "base/test_seam.hpp"
#include "relay/pow_search.hpp"
#include "utf8.hpp"

namespace velmora {

namespace {

constexpr std::string_view kOnionSuffix = ".onion";
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

constexpr const char* kWriteTimedOut = "sending to the relay timed out";
constexpr const char* kReadTimedOut = "the relay did not reply in time";

// How long a request waits for the relay's reply; a test may set less.
std::chrono::steady_clock::duration reply_limit() {
    return test_time_limit("VELMORA_TEST_RELAY_WAIT_SECONDS", kRelayIoTimeout);
}

// The environment value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(std::string_view(s))) return std::nullopt;
    return s;
}

std::optional<Key32> key_view(const RelayKey& key) {
    if (!key) return std::nullopt;
    return Key32(key->span());
}

// The counter is searched on every core; the task waits without a thread.
// The payload is only read before the first suspension.
asio::awaitable<RelayRequest> build_request(RelayOp op, const RelayKey& key, const QueueId& location,
                                            ByteView payload, uint8_t bits) {
    const RelayRequestDraft draft = relay_draft_request(op, location, unix_now(), payload);
    const auto pow = co_await search_pow(draft.pow_hash(), bits);
    if (!pow) throw Error("could not solve proof of work");
    co_return relay_complete_request(draft, key_view(key), *pow);
}

std::string connect_timed_out() {
    return "no connection within " + std::to_string(kRelayConnectTimeout.count()) + " seconds";
}

asio::awaitable<void> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) throw io_error(ec);
}

}  // namespace

namespace {

asio::awaitable<tcp::socket> connect_impl(const RelayEndpoint& relay) {
    const std::string& address = relay.address;
    const std::string_view host = relay_host_part(address);
    if (host.size() >= kOnionSuffix.size() && host.ends_with(kOnionSuffix))
        throw Error(std::string(host) +
                    " is a .onion but this build has no Tor support — rebuild velmora-demo with the anonymous "
                    "transport enabled to reach onion relays");

    // A relay that cannot be found or reached is named, so that the user
    // knows which one to look after; what the system said stays the cause.
    // An address that is no host and port at all is the user's to fix.
    std::exception_ptr last;
    try {
        const std::vector<tcp::endpoint> endpoints = co_await relay.resolved();
        if (endpoints.empty()) throw Error("could not resolve to any address");
        const auto executor = co_await asio::this_coro::executor;
        for (const tcp::endpoint& endpoint : endpoints) {
            tcp::socket socket(executor);
            boost::system::error_code ec;
            socket.open(endpoint.protocol(), ec);
            if (ec) {
                last = std::make_exception_ptr(io_error(ec));
                continue;
            }
            set_close_on_exec(socket.native_handle());
            try {
                co_await with_timeout(connect_socket(socket, endpoint), kRelayConnectTimeout, connect_timed_out());
                co_return socket;
            } catch (...) {
                last = std::current_exception();
            }
        }
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::InvalidInput) throw;
        last = std::current_exception();
    }
    try {
        std::rethrow_exception(last);
    } catch (...) {
        rethrow_with_context("the relay at " + address + " is not answering");
    }
}

asio::awaitable<BlobListReply> exchange_impl(const RelayEndpoint& relay, RelayRequest request, uint8_t kind) {
    tcp::socket socket = co_await connect_impl(relay);
    const RelayRequestHeader header = encode_relay_request_header(request);
    co_await with_timeout(write_frame(socket, kind, header), kRelayIoTimeout, kWriteTimedOut);
    Frame reply = co_await with_timeout(read_frame(socket), reply_limit(), kReadTimedOut);
    switch (static_cast<FrameKind>(reply.kind)) {
        case FrameKind::Blobs: co_return decode_blob_list(reply.body);
        case FrameKind::Rejected: throw Error("relay rejected the request: " + to_valid_utf8(reply.body));
        default: co_return BlobListReply{};
    }
}

asio::awaitable<void> deposit_impl(RelayEndpoint relay, QueueId location, Bytes blob) {
    // The work is done before connecting, so the connection is held only for
    // the exchange itself.
    const RelayRequest request = co_await build_request(RelayOp::Deposit, relay.key, location, blob, relay.pow_bits);
    tcp::socket socket = co_await connect_impl(relay);

    const RelayRequestHeader header = encode_relay_request_header(request);
    ByteWriter body(header.size() + blob.size());
    body.bytes(header).bytes(blob);
    co_await with_timeout(write_frame(socket, static_cast<uint8_t>(FrameKind::Deposit), body.buffer()),
                          kRelayIoTimeout, kWriteTimedOut);

    Frame reply;
    try {
        reply = co_await with_timeout(read_frame(socket), reply_limit(), kReadTimedOut);
    } catch (const std::exception& e) {
        throw Error("no relay reply: " + error_chain_text(e));
    }
    switch (static_cast<FrameKind>(reply.kind)) {
        case FrameKind::Deposited: co_return;
        case FrameKind::Rejected: throw Error("relay rejected the deposit: " + to_valid_utf8(reply.body));
        default: throw Error("unexpected relay reply");
    }
}

asio::awaitable<PullOutcome> pull_impl(RelayEndpoint relay, QueueId location) {
    PullOutcome out;
    for (unsigned round = 0; round < kMaxPullRounds; ++round) {
        BlobListReply reply;
        try {
            const RelayRequest request = co_await build_request(RelayOp::Take, relay.key, location, {}, relay.pow_bits);
            reply = co_await exchange_impl(relay, request, static_cast<uint8_t>(FrameKind::Pull));
        } catch (...) {
            // Blobs already pulled are gone from the relay: hand them over,
            // with the failure, since what is left there stays queued.
            out.failure = std::current_exception();
            break;
        }
        const size_t got = reply.blobs.size();
        for (Bytes& b : reply.blobs) out.blobs.push_back(std::move(b));
        if (got == 0 || reply.announced <= got) break;
    }
    co_return out;
}

// Runs a client operation on a strand of its own: its I/O and the timers
// racing it then never complete on two threads at once. A request, once
// sent, runs to its own end (its time limits bound it) even when the task
// that asked is stopped meanwhile; the task stops at its next step. A
// cancellation passed into another strand could also reach an operation
// already done there.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> op) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

RelayKey relay_key_from_env() {
    const char* raw = std::getenv("VELMORA_RELAY_KEY");
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    RelayKey key;
    if (is_valid_utf8(std::string_view(value))) {
        const std::string_view trimmed = trim_white_space(value);
        if (trimmed.size() == 64) {
            if (auto bytes = from_hex(trimmed)) {
                key.emplace(std::span<const uint8_t, 32>(bytes->data(), 32));
                wipe(*bytes);
            }
        }
    }
    wipe(value);
    if (!key) err_line(kRelayKeyWarning);
    return key;
}

uint8_t relay_pow_from_env() {
    if (auto v = env_text("VELMORA_RELAY_POW"))
        if (auto bits = parse_decimal(*v, 255)) return static_cast<uint8_t>(*bits);
    return kDefaultRelayPowBits;
}

uint64_t relay_ttl_from_env() {
    if (auto v = env_text("VELMORA_RELAY_TTL"))
        if (auto ttl = parse_decimal(*v, std::numeric_limits<uint64_t>::max())) return *ttl;
    return kDefaultRelayTtl;
}

std::string relay_data_path_from_env() {
    if (auto v = env_text("VELMORA_RELAY_DATA")) return *v;
    return std::string(kDefaultRelayDataPath);
}

RelayEndpoint relay_endpoint_from_env(std::string address) {
    // The key first: its warning comes before anything else is read.
    RelayKey key = relay_key_from_env();
    const uint8_t bits = relay_pow_from_env();
    return RelayEndpoint(std::move(address), std::move(key), bits);
}

// ---------------------------------------------------------------------------
// The endpoint's lookup

struct RelayEndpoint::Lookup {
    // Held across the lookup: a request that comes while another looks the
    // address up waits for that answer instead of asking the resolver too.
    AsyncMutex turn;
    // Written and read only while `turn` is held.
    std::optional<std::vector<tcp::endpoint>> endpoints;
    std::exception_ptr failure;
    std::atomic<uint64_t> lookups{0};
};

RelayEndpoint::RelayEndpoint(std::string address_text, RelayKey relay_key, uint8_t bits)
    : address(std::move(address_text)), key(std::move(relay_key)), pow_bits(bits),
      lookup_(std::make_shared<Lookup>()) {}

asio::awaitable<std::vector<tcp::endpoint>> RelayEndpoint::resolved() const {
    // Kept in this frame: the endpoint may be a copy that goes first.
    const std::shared_ptr<Lookup> lookup = lookup_;
    std::string text = address;
    const AsyncMutex::Guard held = co_await lookup->turn.acquire();
    if (!lookup->endpoints && !lookup->failure) {
        ++lookup->lookups;
        try {
            lookup->endpoints = co_await resolve_host_port(std::move(text));
        } catch (...) {
            lookup->failure = std::current_exception();
        }
    }
    if (lookup->failure) std::rethrow_exception(lookup->failure);
    co_return *lookup->endpoints;
}

uint64_t RelayEndpoint::lookups() const noexcept { return lookup_->lookups.load(); }

std::string short_token(std::span<const uint8_t, 32> token) { return to_hex(token.first(4)); }

// ---------------------------------------------------------------------------
// Wire

Bytes encode_blob_list(const std::vector<Bytes>& blobs) {
    const uint32_t count = blobs.size() > kU32Max ? kU32Max : static_cast<uint32_t>(blobs.size());
    return encode_blob_list(blobs, count);
}

Bytes encode_blob_list(const std::vector<Bytes>& blobs, uint32_t announced) {
    uint64_t size = kBlobListCountSize;
    for (const Bytes& b : blobs) size += kBlobListEntryOverhead + b.size();
    ByteWriter w(static_cast<size_t>(size));
    w.u32(announced);
    for (const Bytes& b : blobs) w.u32_prefixed(b);
    return w.take();
}

BlobListReply decode_blob_list(ByteView body) {
    BlobListReply out;
    ByteReader r(body);
    const auto count = r.u32();
    if (!count) return out;
    out.announced = *count;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto blob = r.u32_prefixed();  // checked against what remains first
        if (!blob) break;
        out.blobs.emplace_back(blob->begin(), blob->end());
    }
    return out;
}

std::string_view relay_host_part(std::string_view address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return address;
    const std::string_view port = address.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return address;
    return address.substr(0, colon);
}

// ---------------------------------------------------------------------------
// Client

namespace {

// The public calls take the endpoint by reference; the coroutines doing the
// work keep a copy in their frames, as a caller may start one and let its
// own endpoint go before the request has run.

asio::awaitable<std::vector<Bytes>> exchange_on_strand(RelayEndpoint relay, RelayRequest request, uint8_t kind) {
    BlobListReply reply = co_await on_own_strand(exchange_impl(relay, request, kind));
    co_return std::move(reply.blobs);
}

asio::awaitable<std::vector<Bytes>> peek_impl(RelayEndpoint relay, QueueId location) {
    const RelayRequest request = co_await build_request(RelayOp::Fetch, relay.key, location, {}, relay.pow_bits);
    co_return co_await exchange_on_strand(std::move(relay), request, static_cast<uint8_t>(FrameKind::Peek));
}

asio::awaitable<BlobListReply> take_once_impl(RelayEndpoint relay, QueueId location) {
    const RelayRequest request = co_await build_request(RelayOp::Take, relay.key, location, {}, relay.pow_bits);
    co_return co_await exchange_impl(relay, request, static_cast<uint8_t>(FrameKind::Pull));
}

asio::awaitable<std::vector<Bytes>> pull_or_throw(RelayEndpoint relay, QueueId location) {
    PullOutcome out = co_await on_own_strand(pull_impl(std::move(relay), location));
    if (out.failure && out.blobs.empty()) std::rethrow_exception(out.failure);
    co_return std::move(out.blobs);
}

asio::awaitable<void> deposit_on_strand(RelayEndpoint relay, QueueId location, Bytes blob) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Never stopped half way, as on_own_strand above.
    co_await asio::co_spawn(strand, deposit_impl(std::move(relay), location, std::move(blob)),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<tcp::socket> connect_on_strand(RelayEndpoint relay) {
    // Spawning needs a result type with an empty state; a socket has none.
    auto connect = [](RelayEndpoint to) -> asio::awaitable<std::optional<tcp::socket>> {
        co_return co_await connect_impl(to);
    };
    std::optional<tcp::socket> socket = co_await on_own_strand(connect(std::move(relay)));
    co_return std::move(*socket);
}

}  // namespace

asio::awaitable<tcp::socket> relay_connect(const RelayEndpoint& relay) { return connect_on_strand(relay); }

asio::awaitable<std::vector<Bytes>> relay_exchange(const RelayEndpoint& relay, RelayRequest request, uint8_t kind) {
    return exchange_on_strand(relay, request, kind);
}

asio::awaitable<std::vector<Bytes>> peek_blobs(const RelayEndpoint& relay, QueueId location) {
    return peek_impl(relay, location);
}

asio::awaitable<PullOutcome> pull_blobs_outcome(const RelayEndpoint& relay, QueueId location) {
    return on_own_strand(pull_impl(relay, location));
}

asio::awaitable<BlobListReply> take_blobs_once(const RelayEndpoint& relay, QueueId location) {
    return on_own_strand(take_once_impl(relay, location));
}

asio::awaitable<std::vector<Bytes>> pull_blobs(const RelayEndpoint& relay, QueueId location) {
    return pull_or_throw(relay, location);
}

asio::awaitable<void> deposit_blob(const RelayEndpoint& relay, QueueId location, Bytes blob) {
    return deposit_on_strand(relay, location, std::move(blob));
}

}  // namespace velmora
