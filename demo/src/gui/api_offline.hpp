// The JSON API's store-and-forward handlers: sending one text to a contact
// through the relay (recorded in the history once sent) and collecting what
// waits at the relay for every contact. Both read VELMORA_RELAY afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/answer.hpp"
#include "offline/offline_client.hpp"

namespace velmora {

// VELMORA_RELAY as it stands (not trimmed) when it is set, UTF-8 and not
// empty; absent otherwise.
std::optional<std::string> configured_relay();

// The send body: the contact name (trimmed), a line feed, the flag "1" for
// a send without a one-time prekey (trimmed; anything else is a normal send),
// a line feed, then the text exactly as sent.
struct OfflineSendFields {
    std::string_view contact;
    bool force = false;
    std::optional<std::string_view> text;  // absent without a second line feed
};
OfflineSendFields parse_offline_send_body(std::string_view body);

// ,"warnings":[…] with each text quoted; nothing when there are none, so an
// answer where nothing went wrong is exactly what it always was.
std::string warnings_field(const std::vector<std::string>& warnings);
// {"id":…,"delivered":…} and the send's warnings.
HttpAnswer sent_answer(const OfflineSendResult& sent);

// POST /api/offline/send: {"id":…,"delivered":…}, or {"need_pcs":true,…}
// when the contact has no prekey and the flag is not set. A send that went
// but could not record itself adds "warnings".
boost::asio::awaitable<HttpAnswer> api_offline_send(std::string body);
// POST /api/offline/poll: {"messages":[{"contact":…,"id":…,"text":…},…]},
// with "warnings" (once) when messages came that cannot be read yet or
// were given up, and "error" when the relay failed the poll or a file was
// refused: still status 200, with what was received.
boost::asio::awaitable<HttpAnswer> api_offline_poll();

}  // namespace velmora
