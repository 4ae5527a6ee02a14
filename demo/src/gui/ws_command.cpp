#include "gui/ws_command.hpp"

#include <array>

#include "utf8.hpp"

namespace velmora {

namespace {

struct Prefixed {
    std::string_view prefix;
    WsCommand::Kind kind;
};

// The forms with an argument, each prefix ending in its one blank.
constexpr std::array<Prefixed, 4> kPrefixed = {{
    {"listen ", WsCommand::Kind::Listen},
    {"connect ", WsCommand::Kind::Connect},
    {"dial ", WsCommand::Kind::Dial},
    {"tor-connect ", WsCommand::Kind::TorConnect},
}};

}  // namespace

std::optional<WsCommand> parse_ws_command(std::string_view text) {
    const std::string_view command = trim_white_space(text);
    if (command == "listen") return WsCommand{WsCommand::Kind::Listen, std::string(kDefaultWsListenAddress)};
    if (command == "tor-listen") return WsCommand{WsCommand::Kind::TorListen, {}};
    for (const Prefixed& form : kPrefixed) {
        if (!command.starts_with(form.prefix)) continue;
        // Never empty: the whole text ends in something other than white space.
        return WsCommand{form.kind, std::string(trim_white_space(command.substr(form.prefix.size())))};
    }
    return std::nullopt;
}

}  // namespace velmora
