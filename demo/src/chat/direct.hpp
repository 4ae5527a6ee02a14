// The direct TCP commands: `listen` serves one peer after another, `connect`
// chats with one peer (their runners are declared in base/commands.hpp).
#pragma once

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

// Opens a TCP connection to "host:port" (resolved by the system).
asio::awaitable<tcp::socket> open_tcp_connection(const std::string& address);
asio::awaitable<void> connect_to_peer(std::string address, std::optional<std::string> message,
                                      const Identity& identity);

}  // namespace velmora
