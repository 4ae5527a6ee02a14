// The direct TCP commands: `listen` serves one peer after another, `connect`
// chats with one peer (their runners are declared in base/commands.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "identity.hpp"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Banner suffix of the direct commands.
inline constexpr std::string_view kDirectBannerSuffix = " — direct (fast, NOT anonymous)";

// A peer gets this long to complete the handshake before `listen` moves on.
inline constexpr int kListenHandshakeTimeoutSeconds = 30;
// `connect` gives up on a TCP connection not established in this time, and
// on a handshake not completed in the listener's time.
inline constexpr int kConnectTimeoutSeconds = 10;

// Who must answer a connection made to reach a known contact: `dial` looks
// the address up by identity, so whoever else answers there is refused.
struct ExpectedPeer {
    std::string contact;
    PublicKey identity{};
};

// Throws, naming both keys, when a peer reached to talk to `expected` shows
// another identity; nothing when no particular peer is expected.
void require_expected_peer(const std::optional<ExpectedPeer>& expected, std::string_view address,
                           const PublicKey& peer);

// Opens a TCP connection to "host:port" (resolved by the system).
asio::awaitable<tcp::socket> open_tcp_connection(const std::string& address);
// Connects, runs the responder handshake, pins the peer (under the name that
// holds its key already, else the address text, or the dialled contact's name)
// and chats. With `expected`, a peer presenting any other identity ends
// the session with an error before anything is pinned, shown or sent.
asio::awaitable<void> connect_to_peer(std::string address, std::optional<std::string> message,
                                      const Identity& identity, std::optional<ExpectedPeer> expected = std::nullopt);

// The time limits of connect_to_peer.
struct ConnectLimits {
    std::chrono::steady_clock::duration connection = std::chrono::seconds(kConnectTimeoutSeconds);
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(kListenHandshakeTimeoutSeconds);
};
// Test seam: connect_to_peer under other limits, so a test of a silent peer
// need not wait out the real ones. The program always uses the defaults.
asio::awaitable<void> connect_to_peer_with_limits(std::string address, std::optional<std::string> message,
                                                  const Identity& identity, ConnectLimits limits,
                                                  std::optional<ExpectedPeer> expected = std::nullopt);

// The `connect` command's run (strict-mode guard, identity line, the session
// on the command's runtime), shared with `dial`, which passes the contact it
// looked up. An empty message counts as none.
void connect_command(const std::string& peer_addr, const std::string& message, std::optional<ExpectedPeer> expected);

}  // namespace velmora
