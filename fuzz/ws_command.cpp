// The first message a page sends on /ws, over any text: parse_ws_command
// takes exactly the commands that a reference reading of the forms finds in
// the text without its white space at either end ("listen" alone, or with an
// address; "connect", "dial" and "tor-connect" with an argument;
// "tor-listen" alone), with the argument trimmed again and never empty; white
// space added at either end changes nothing; and a command written back as
// text parses to itself.
//
// Input: u8 padding choice, then the text (the padding is checked on UTF-8
// texts, which is all a WebSocket text message can be).
#include "fuzz_util.hpp"
#include "gui/ws_command.hpp"
#include "utf8.hpp"

namespace velmora::fuzz {
namespace {

struct Form {
    std::string_view prefix;
    WsCommand::Kind kind;
};
constexpr Form kForms[] = {
    {"listen ", WsCommand::Kind::Listen},
    {"connect ", WsCommand::Kind::Connect},
    {"dial ", WsCommand::Kind::Dial},
    {"tor-connect ", WsCommand::Kind::TorConnect},
};
// White space of several kinds and lengths: ASCII, NEL, NO-BREAK SPACE,
// IDEOGRAPHIC SPACE.
constexpr std::string_view kPads[] = {"", " ", "\t\r\n", "\xC2\x85", "\xC2\xA0 ", "\xE3\x80\x80"};

std::optional<WsCommand> reference(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    if (t == "listen") return WsCommand{WsCommand::Kind::Listen, std::string(kDefaultWsListenAddress)};
    if (t == "tor-listen") return WsCommand{WsCommand::Kind::TorListen, ""};
    for (const Form& f : kForms) {
        if (t.size() > f.prefix.size() && t.substr(0, f.prefix.size()) == f.prefix)
            return WsCommand{f.kind, std::string(trim_white_space(t.substr(f.prefix.size())))};
    }
    return std::nullopt;
}

std::string written(const WsCommand& c) {
    if (c.kind == WsCommand::Kind::TorListen) return "tor-listen";
    for (const Form& f : kForms)
        if (f.kind == c.kind) return std::string(f.prefix) + c.argument;
    return {};
}

}  // namespace

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto text = [&](std::string name, uint8_t pad, std::string_view t) {
        ByteWriter w;
        w.u8(pad).bytes(as_bytes(t));
        out.push_back({std::move(name), w.take()});
    };
    text("listen_default", 0, "listen");
    text("listen_address_padded", 5, " listen   [::1]:9 ");
    text("connect", 1, "connect 127.0.0.1:7000");
    text("dial_name_with_line_feed", 2, "dial a\nb");
    text("tor_listen", 3, "\ntor-listen\n");
    text("tor_connect", 0, "tor-connect abc.onion");
    text("not_a_command_case", 0, "LISTEN");
    text("prefix_without_argument", 4, "connect \xC2\xA0");
    text("tab_instead_of_blank", 0, "listen\tx");
    return out;
}

}  // namespace velmora::fuzz

using namespace velmora;
using namespace velmora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t pad = in.u8();
    const Bytes rest = in.rest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const std::optional<WsCommand> command = parse_ws_command(text);
    FUZZ_CHECK(command == reference(text));

    // A WebSocket text is UTF-8; white space is trimmed by whole characters.
    if (is_valid_utf8(text)) {
        const std::string padded = std::string(kPads[pad % std::size(kPads)]) + std::string(text) +
                                   std::string(kPads[(pad >> 4) % std::size(kPads)]);
        FUZZ_CHECK(parse_ws_command(padded) == command);
    }
    if (command) {
        const std::string_view arg = command->argument;
        FUZZ_CHECK(command->kind == WsCommand::Kind::TorListen ? arg.empty() : !arg.empty());
        FUZZ_CHECK(trim_white_space(arg) == arg);
        FUZZ_CHECK(parse_ws_command(written(*command)) == command);
    }
    return 0;
}
