// The first message the page sends on /ws: what the session is to do. A pure
// parse of outside text, kept apart from the WebSocket code so that it can be
// tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Where a bare "listen" listens: every IPv4 interface.
inline constexpr std::string_view kDefaultWsListenAddress = "0.0.0.0:9000";

struct WsCommand {
    enum class Kind : uint8_t { Listen, Connect, Dial, TorListen, TorConnect };
    Kind kind = Kind::Listen;
    // The address to listen on or connect to, the contact to dial, or what
    // follows "tor-connect "; never empty but for TorListen.
    std::string argument;

    bool operator==(const WsCommand&) const = default;
};

// The text without Unicode white space at either end, matched exactly and
// case-sensitively: "listen", "listen <addr>", "connect <addr>",
// "dial <contact>", "tor-listen", "tor-connect <x>", the argument trimmed
// again. Anything else is no command (absent): the page may send it, and the
// session waits for the next message.
[[nodiscard]] std::optional<WsCommand> parse_ws_command(std::string_view text);

}  // namespace velmora
