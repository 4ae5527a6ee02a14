// A live chat driven by the browser page instead of the terminal: the
// outbound task sends the page's texts, the inbound task turns the peer's
// messages into events for the page. They talk to the WebSocket session only
// through two channels of texts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "chat/chat_session.hpp"
#include "ratchet.hpp"

namespace velmora {

// Texts between the chat tasks and the page: events one way, the page's
// texts the other. An error code instead of a text ends the stream.
using GuiTextChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Texts each channel holds. Bounded, so a page or a peer that sends faster
// than the other side takes cannot grow the process: events wait for room,
// and a page that overfills its channel has its session ended (the page's
// socket must be read all the time, to notice the page leaving).
inline constexpr size_t kGuiChannelCapacity = 64;

// The kinds of event the page gets: "<kind>\n<body>".
inline constexpr std::string_view kGuiEventSys = "sys";
inline constexpr std::string_view kGuiEventPeer = "peer";
inline constexpr std::string_view kUndecryptableEvent = "[undecryptable message dropped]";
inline constexpr std::string_view kPeerDisconnectedEvent = "[peer disconnected]";

// "<kind>\n<body>"; the body is neither escaped nor cut.
std::string gui_event(std::string_view kind, std::string_view body);

// The receiving side of a page's chat. Texts become "peer" events and are
// recorded; files are saved as the console saves them, without an event.
// Ends after the "[peer disconnected]" event when the connection ends, or
// silently when cancelled. An event the page can no longer take is dropped.
asio::awaitable<void> gui_inbound_task(std::shared_ptr<ChatSession> session, std::shared_ptr<GuiTextChannel> events);

// The chat on one established connection for the page: sends the opening
// message when asked (the connecting side), then each non-empty page text as
// a chat text, recorded under `contact_name` when given. A text typed before
// the ratchet can send (the listening side before the peer's opening
// message) is dropped. Ends without error when the page-text channel closes
// or the peer leaves (a text sent after that could never arrive), with the
// error when a send fails; the inbound task has ended either way.
asio::awaitable<void> gui_chat_task(tcp::socket connection, RatchetState ratchet,
                                    std::optional<std::string> contact_name, bool send_opening,
                                    std::shared_ptr<GuiTextChannel> events,
                                    std::shared_ptr<GuiTextChannel> page_texts);

}  // namespace velmora
