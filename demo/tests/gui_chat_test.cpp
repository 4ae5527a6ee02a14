// The page's chat tasks over a real loopback connection after a real
// handshake, with a scripted peer on the other end and the two channels in
// place of the WebSocket session: what becomes an event, what is sent and
// recorded, what is dropped, and how the tasks end.
#include <gtest/gtest.h>

#include <tuple>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/framing.hpp"
#include "base/profile.hpp"
#include "chat/gui_chat.hpp"
#include "chat/handshake_driver.hpp"
#include "chat_fixture.hpp"
#include "stores/stores.hpp"
#include "test_env.hpp"

namespace velmora {
namespace {

using test::kWait;
using test::OutputCapture;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The other end of the chat, driven step by step from the test.
struct ScriptedPeer {
    tcp::socket& socket;
    RatchetState& ratchet;

    asio::awaitable<void> send_frame(uint8_t kind, Bytes body) { co_await write_frame(socket, kind, body); }
    asio::awaitable<void> send_plaintext(Bytes plaintext) {
        RatchetMessage m = ratchet_encrypt(ratchet, plaintext, as_bytes(kChatAssociatedData));
        co_await write_frame(socket, static_cast<uint8_t>(FrameKind::ChatMessage), chat_ciphertext_bytes(m));
    }
    // The next plaintext; absent once the connection has ended.
    asio::awaitable<std::optional<Bytes>> receive() {
        Frame frame;
        try {
            frame = co_await read_frame(socket);
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        auto message = parse_chat_ciphertext(frame.body);
        if (!message) throw std::runtime_error("not a chat message");
        auto plaintext = ratchet_decrypt(ratchet, *message, as_bytes(kChatAssociatedData));
        if (!plaintext) throw std::runtime_error("does not decrypt");
        co_return plaintext;
    }
};

// Both ends after their handshake, the chat task's executor running on a
// thread of its own.
class GuiChatTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        std::tie(initiator_, responder_) = lb_.handshake(listener_, connector_);
        guard_.emplace(lb_.ioc.get_executor());
        lb_.ioc.restart();
        thread_ = std::thread([this] { lb_.ioc.run(); });
    }
    void TearDown() override {
        // A test that failed half-way leaves tasks waiting: the page leaving
        // ends them.
        asio::post(lb_.ioc, [this] {
            if (page_) page_->close();
            if (events_) events_->close();
        });
        guard_.reset();
        thread_.join();
        test::InTempDir::TearDown();
    }

    void make_channels(size_t page_capacity, size_t event_capacity = kGuiChannelCapacity) {
        page_ = std::make_shared<GuiTextChannel>(lb_.ioc.get_executor(), page_capacity);
        events_ = std::make_shared<GuiTextChannel>(lb_.ioc.get_executor(), event_capacity);
    }
    // The chat of the side that listened (the handshake's initiator): it
    // sends no opening message.
    std::future<void> start_listening_side() {
        return asio::co_spawn(lb_.ioc,
                              gui_chat_task(std::move(lb_.accepted), std::move(initiator_.ratchet), "their-fp", false,
                                            events_, page_),
                              asio::use_future);
    }
    std::future<void> start_connecting_side() {
        return asio::co_spawn(lb_.ioc,
                              gui_chat_task(std::move(lb_.connected), std::move(responder_.ratchet), "host:1", true,
                                            events_, page_),
                              asio::use_future);
    }
    ScriptedPeer peer_of_listening_side() { return {lb_.connected, responder_.ratchet}; }
    ScriptedPeer peer_of_connecting_side() { return {lb_.accepted, initiator_.ratchet}; }

    template <class T>
    T on_loop(asio::awaitable<T> work) {
        auto f = asio::co_spawn(lb_.ioc, std::move(work), asio::use_future);
        if (f.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("timed out");
        return f.get();
    }
    // Returns once the chat has taken the text (a channel without room hands
    // it over directly).
    void page_text(std::string text) {
        auto f = page_->async_send(boost::system::error_code{}, std::move(text), asio::use_future);
        if (f.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("page text not taken");
        f.get();
    }
    std::string next_event() {
        auto f = events_->async_receive(asio::use_future);
        if (f.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("no event");
        return f.get();
    }
    bool no_event_waiting() {
        return !on_loop([](std::shared_ptr<GuiTextChannel> events) -> asio::awaitable<bool> {
            co_return events->try_receive([](boost::system::error_code, std::string) {});
        }(events_));
    }
    static bool ends(std::future<void>& f) { return f.wait_for(kWait) == std::future_status::ready; }
    static std::string error_of(std::future<void>& f) {
        try {
            f.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    test::Loopback lb_;
    const Identity listener_ = generate_identity(), connector_ = generate_identity();
    EstablishedSession initiator_, responder_;
    std::shared_ptr<GuiTextChannel> page_, events_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
};

TEST_F(GuiChatTest, ListeningSideDropsTextsUntilThePeerHasOpened) {
    make_channels(0);  // no room: a text handed over has been taken by the chat
    auto chat = start_listening_side();
    ScriptedPeer peer = peer_of_listening_side();

    page_text("too early");  // the ratchet cannot send yet: dropped
    on_loop(peer.send_plaintext({}));
    on_loop(peer.send_plaintext(text_plaintext("ping")));
    // Decrypted in order: the opening message has arrived.
    EXPECT_EQ(next_event(), "peer\nping");
    page_text("");  // ignored
    page_text("later");

    // The first thing the peer gets is the later text.
    EXPECT_EQ(on_loop(peer.receive()), text_plaintext("later"));
    page_->close();
    ASSERT_TRUE(ends(chat));
    EXPECT_EQ(error_of(chat), "");
    EXPECT_TRUE(no_event_waiting());

    const History history = load_history(history_path("their-fp"));
    ASSERT_EQ(history.entries.size(), 2u);
    EXPECT_EQ(history.entries[0].text, "ping");
    EXPECT_TRUE(history.entries[0].from_peer);
    EXPECT_EQ(history.entries[1].text, "later");
    EXPECT_FALSE(history.entries[1].from_peer);
}

TEST_F(GuiChatTest, PeerMessagesBecomeEventsFilesAreSavedAndTheEndIsReported) {
    make_channels(kGuiChannelCapacity);
    OutputCapture out;
    auto chat = start_listening_side();
    ScriptedPeer peer = peer_of_listening_side();
    // Built out here: g++ 12 cannot take braced byte lists inside a coroutine.
    const std::vector<Bytes> plaintexts = {
        {},  // the opening message: nothing
        text_plaintext("hi"),
        {0x00, 'a', 0xFF, 'b'},
        file_start_plaintext("../a b.txt", 3),
        {kInnerFileChunk, 'x', 'y', 'z'},
        {kInnerFileEnd},
        {0x07, 1},  // unknown inner type: nothing
    };
    on_loop([&]() -> asio::awaitable<void> {
        co_await peer.send_frame(1, Bytes(1216, 0));  // not a chat frame: nothing
        co_await peer.send_frame(4, Bytes(39, 0));    // shorter than a header: nothing
        co_await peer.send_frame(4, Bytes(40, 0));    // does not decrypt
        for (const Bytes& plaintext : plaintexts) co_await peer.send_plaintext(plaintext);
        peer.socket.close();
    }());

    EXPECT_EQ(next_event(), "sys\n[undecryptable message dropped]");
    EXPECT_EQ(next_event(), "peer\nhi");
    EXPECT_EQ(next_event(), "peer\na\xEF\xBF\xBD" "b");
    EXPECT_EQ(next_event(), "sys\n[peer disconnected]");
    // Nothing the page could still send would reach anyone: the chat is over.
    ASSERT_TRUE(ends(chat));
    EXPECT_EQ(error_of(chat), "");
    EXPECT_TRUE(no_event_waiting());
    out.restore();

    // The file is saved as the console saves it; texts are not printed.
    EXPECT_EQ(read_file("recv-.._a_b.txt"), bytes_of("xyz"));
    EXPECT_EQ(out.count("✓ received file '../a b.txt' (3 bytes) -> recv-.._a_b.txt\n"), 1u);
    EXPECT_EQ(out.count("peer> "), 0u);
    const History history = load_history(history_path("their-fp"));
    ASSERT_EQ(history.entries.size(), 2u);
    EXPECT_EQ(history.entries[0].text, "hi");
    EXPECT_EQ(history.entries[1].text, "a\xEF\xBF\xBD" "b");
    EXPECT_TRUE(history.entries[0].from_peer && history.entries[1].from_peer);
}

TEST_F(GuiChatTest, ConnectingSideOpensAndClosingThePageEndsBothTasksQuietly) {
    make_channels(kGuiChannelCapacity);
    auto chat = start_connecting_side();
    ScriptedPeer peer = peer_of_connecting_side();
    EXPECT_EQ(on_loop(peer.receive()), Bytes{});  // the opening message, before any text
    page_text("hello");
    EXPECT_EQ(on_loop(peer.receive()), text_plaintext("hello"));

    page_->close();
    ASSERT_TRUE(ends(chat));
    EXPECT_EQ(error_of(chat), "");
    // The connection is closed, and the page, gone, gets no event.
    EXPECT_EQ(on_loop(peer.receive()), std::nullopt);
    EXPECT_TRUE(no_event_waiting());
    const History history = load_history(history_path("host:1"));
    ASSERT_EQ(history.entries.size(), 1u);
    EXPECT_EQ(history.entries[0].text, "hello");
    EXPECT_FALSE(history.entries[0].from_peer);
}

TEST_F(GuiChatTest, AFullEventChannelMakesThePeerWaitAndLosesNothing) {
    make_channels(kGuiChannelCapacity, 1);
    auto chat = start_listening_side();
    ScriptedPeer peer = peer_of_listening_side();
    constexpr int kTexts = 40;
    // All of it is on the wire before the page reads a single event.
    on_loop([&]() -> asio::awaitable<void> {
        co_await peer.send_plaintext({});
        for (int i = 0; i < kTexts; ++i) co_await peer.send_plaintext(text_plaintext("m" + std::to_string(i)));
        peer.socket.close();
    }());
    for (int i = 0; i < kTexts; ++i) EXPECT_EQ(next_event(), "peer\nm" + std::to_string(i));
    EXPECT_EQ(next_event(), "sys\n[peer disconnected]");
    ASSERT_TRUE(ends(chat));
    EXPECT_EQ(load_history(history_path("their-fp")).entries.size(), size_t{kTexts});
}

TEST_F(GuiChatTest, ATextBeyondOneFrameEndsTheChatWithTheError) {
    make_channels(kGuiChannelCapacity);
    auto chat = start_connecting_side();
    ScriptedPeer peer = peer_of_connecting_side();
    EXPECT_EQ(on_loop(peer.receive()), Bytes{});
    // 40 header bytes, the type byte, the text and the 16-byte tag: a body of
    // exactly 65,536 bytes is the most a frame holds.
    const std::string largest(65'479, 'x');
    page_text(largest);
    EXPECT_EQ(on_loop(peer.receive()), text_plaintext(largest));
    page_text(largest + "x");
    ASSERT_TRUE(ends(chat));
    EXPECT_EQ(error_of(chat), "frame too large");
    EXPECT_EQ(on_loop(peer.receive()), std::nullopt);
    EXPECT_EQ(load_history(history_path("host:1")).entries.size(), 1u);
}

}  // namespace
}  // namespace velmora
