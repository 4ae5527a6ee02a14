// The console chat: the receive task and the console loop with its commands
// (texts, `/file <path>`, `/help`) on one established connection.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "chat/chat_session.hpp"
#include "chat/console.hpp"
#include "ratchet.hpp"

namespace velmora {

// "can't read '<path>': <error>".
Error cant_read_error(std::string_view path, const std::exception& error);

// The receive task of a console session. Ends when the connection ends
// (printing "[peer disconnected]") or, silently, when it is cancelled.
asio::awaitable<void> cli_receive_loop(std::shared_ptr<ChatSession> session);

// The console chat on one connection until the peer leaves, input ends or a
// send fails. The receive task is stopped and awaited whichever way it ends.
asio::awaitable<void> cli_chat_loop(tcp::socket connection, RatchetState ratchet,
                                    std::optional<std::string> contact_name,
                                    std::optional<std::string> first_message, bool send_opening,
                                    LineSource& console);
// The same over the process's standard input.
asio::awaitable<void> cli_chat_loop(tcp::socket connection, RatchetState ratchet,
                                    std::optional<std::string> contact_name,
                                    std::optional<std::string> first_message, bool send_opening);

}  // namespace velmora
