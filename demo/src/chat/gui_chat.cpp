// The page's chat tasks: the console's wire format, sender and file handling,
// with channels to the WebSocket session in place of the terminal.
#include "chat/gui_chat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stores/stores.hpp"
#include "utf8.hpp"

namespace velmora {

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Waits while the channel is full; a channel nobody reads any more (closed)
// drops the event.
asio::awaitable<void> push_event(GuiTextChannel& events, std::string event) {
    auto [ec] = co_await events.async_send(boost::system::error_code{}, std::move(event), kAsTuple);
    (void)ec;
}

asio::awaitable<void> send_page_texts(std::shared_ptr<ChatSession> session, bool send_opening,
                                      std::shared_ptr<GuiTextChannel> page_texts) {
    if (send_opening) co_await send_chat_message(*session, {});
    for (;;) {
        auto [ec, text] = co_await page_texts->async_receive(kAsTuple);
        if (ec) co_return;  // the page has gone
        if (text.empty()) continue;
        // The page has no notice for this: it is told only once the chat is
        // live, and a page that listens gets the peer's opening message
        // right after.
        if (!session->can_send()) continue;
        co_await send_chat_message(*session, text_plaintext(text));
        session->history().append(false, text);
    }
}

}  // namespace

std::string gui_event(std::string_view kind, std::string_view body) {
    std::string event;
    event.reserve(kind.size() + 1 + body.size());
    event.append(kind).append(1, '\n').append(body);
    return event;
}

asio::awaitable<void> gui_inbound_task(std::shared_ptr<ChatSession> session, std::shared_ptr<GuiTextChannel> events) {
    std::optional<IncomingFile> pending;
    for (;;) {
        ChatReceipt receipt = co_await receive_chat_message(*session);
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        switch (receipt.kind) {
            case ChatReceipt::Kind::Ended:
                pending.reset();  // closed as it stands
                co_await push_event(*events, gui_event(kGuiEventSys, kPeerDisconnectedEvent));
                co_return;
            case ChatReceipt::Kind::Undecryptable:
                co_await push_event(*events, gui_event(kGuiEventSys, kUndecryptableEvent));
                break;
            case ChatReceipt::Kind::Plaintext: {
                ByteReader r(receipt.plaintext);
                if (r.u8() != kInnerText) {
                    handle_inner_message(receipt.plaintext, session->history(), pending);
                    wipe(receipt.plaintext);
                    break;
                }
                std::string text = to_valid_utf8(r.rest());
                wipe(receipt.plaintext);
                // Recorded before the page is told: a page that has gone
                // away must not cost the history a message.
                session->history().append(true, text);
                co_await push_event(*events, gui_event(kGuiEventPeer, text));
                break;
            }
        }
    }
}

asio::awaitable<void> gui_chat_task(tcp::socket connection, RatchetState ratchet,
                                    std::optional<std::string> contact_name, bool send_opening,
                                    std::shared_ptr<GuiTextChannel> events,
                                    std::shared_ptr<GuiTextChannel> page_texts) {
    // The page asks for the stored history itself; nothing is replayed.
    std::optional<History> history;
    if (contact_name) history = load_history(history_path(*contact_name));
    auto session = std::make_shared<ChatSession>(std::move(connection), std::move(ratchet), std::move(history));
    co_await run_chat_tasks(session, gui_inbound_task(session, std::move(events)),
                            send_page_texts(session, send_opening, std::move(page_texts)));
}

}  // namespace velmora
