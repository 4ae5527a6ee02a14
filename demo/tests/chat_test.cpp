// The live chat over real loopback TCP connections: both handshake drivers
// against each other and against scripted peers that break each step, the
// receive task's handling of odd frames, whole console sessions driven by
// scripted input, received files (names, sizes, links), and the console
// reader's line splitting.
#include <gtest/gtest.h>

#include <tuple>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/framing.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "chat/chat_session.hpp"
#include "chat/console.hpp"
#include "chat/console_chat.hpp"
#include "chat/direct.hpp"
#include "chat/handshake_driver.hpp"
#include "chat/live_contact.hpp"
#include "derive.hpp"
#include "handshake.hpp"
#include "pqkem.hpp"
#include "stores/stores.hpp"
#include "chat_fixture.hpp"
#include "test_env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kWait;
using test::Loopback;
using test::OutputCapture;

// Each test in an empty working directory: profile files and received files
// land there.
class ChatTest : public test::InTempDir {
protected:
    // Reads a whole file; a missing or unreadable file comes back as no bytes, so comparing it
    // with the expected content fails the check instead of throwing out of the test.
    static Bytes file_bytes(const std::string& path) { return read_file(path).value_or(Bytes{}); }
    // Creates or truncates `path` and writes `data` unchanged. Tests use it to plant files before
    // a chat runs: a damaged history, or received names that are already taken.
    static void write_bytes(const std::string& path, const Bytes& data) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
    }

};

// Turns a handshake future into the text the cases compare: the exception's what() when the
// handshake threw, otherwise "no error", so a handshake that succeeds where a failure was expected
// still shows up as a readable mismatch. get() uses up the future, so call this once per future.
std::string error_of(std::future<EstablishedSession>& f) {
    try {
        f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Takes `body` by value. The coroutine does not start until the io_context runs, and by then the
// temporary Bytes built in the co_spawn call is gone; the copy in the coroutine frame is what gets
// written.
asio::awaitable<void> send_raw_frame(tcp::socket& s, uint8_t kind, Bytes body) {
    co_await write_frame(s, kind, body);
}

// Copies the characters one for one into Bytes, with no terminator, so these bytes compare equal
// to decrypted plaintexts.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Handshake drivers ----

TEST_F(ChatTest, HandshakePeersAgreeAndResponderSpeaksFirst) {
    Loopback lb;
    const Identity listener = generate_identity(), connector = generate_identity();
    OutputCapture out;
    // The suffix " — x" shows up inside the banner's parentheses, as the expected text below
    // spells out.
    auto i = asio::co_spawn(lb.ioc, run_initiator_handshake(lb.accepted, listener, " — x"), asio::use_future);
    auto r = asio::co_spawn(lb.ioc, run_responder_handshake(lb.connected, connector, " — x"), asio::use_future);
    // Runs both halves on the one io_context until each has finished; they take turns over the
    // loopback pair, so no second thread is needed.
    lb.run();
    EstablishedSession is = i.get(), rs = r.get();
    // Restore before the checks: after this, text() returns the output kept when capture ended.
    out.restore();

    EXPECT_EQ(is.peer_identity, connector.public_key());
    EXPECT_EQ(rs.peer_identity, listener.public_key());
    EXPECT_EQ(is.pairwise_root, rs.pairwise_root);

    const std::string emoji = safety_emoji(is.pairwise_root.span());
    const std::string banner_for = "post-quantum session established ✓ (X25519 + ML-KEM-768 — x)\n";
    const std::string text = out.text();
    // Both sides print the same banner and the same safety line, because the pairwise root is the
    // same on both; each should appear exactly twice.
    EXPECT_EQ(out.count(banner_for), 2u);
    EXPECT_EQ(out.count("safety check (compare with your peer out-of-band): " + emoji + "\n"), 2u);
    EXPECT_EQ(out.count("verified peer identity: " + fingerprint_groups(listener.public_key()) + "\n"), 1u);
    EXPECT_EQ(out.count("verified peer identity: " + fingerprint_groups(connector.public_key()) + "\n"), 1u);
    // Each side prints three lines (banner, safety check, verified identity), so the two sides
    // make six newlines; this rules out any extra line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);

    // Only the responder can send first; its message opens the initiator's
    // sending chain.
    EXPECT_FALSE(is.ratchet.sending_chain_key.has_value());
    ASSERT_TRUE(rs.ratchet.sending_chain_key.has_value());
    // The responder encrypts under the chat associated data. The initiator's decrypt must succeed,
    // and it is what gives the initiator a sending chain (checked at the end).
    RatchetMessage m = ratchet_encrypt(rs.ratchet, bytes_of("hi"), as_bytes(kChatAssociatedData));
    auto pt = ratchet_decrypt(is.ratchet, m, as_bytes(kChatAssociatedData));
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(*pt, bytes_of("hi"));
    EXPECT_TRUE(is.ratchet.sending_chain_key.has_value());
}

// A scripted initiator: sends a real hello, reads the reply, then sends
// whatever `confirm` makes of the exchange.
struct ScriptedInitiator {
    // The public half sent as the hello frame; `pair` holds the secret half that handshake_finish
    // uses.
    HybridPublicKey hello;
    HybridKeyPair pair;
    // hybrid_keypair returns the key pair and its public part. The pair is moved in here and moved
    // out again by handshake_finish, so one ScriptedInitiator serves one handshake.
    ScriptedInitiator() {
        auto [p, h] = hybrid_keypair();
        pair = std::move(p);
        hello = h;
    }
};

TEST_F(ChatTest, ResponderRefusesBadHelloAndConfirm) {
    // `other` is the third party: its key is either claimed without its signature, or used to run
    // a genuine handshake of its own.
    const Identity responder = generate_identity(), initiator = generate_identity(), other = generate_identity();

    // First frame wrong: the kind is tested before the length.
    struct HelloCase {
        uint8_t kind;
        size_t size;
        const char* error;
    } hello_cases[] = {
        {4, 1216, "expected a handshake hello"},
        {1, 1215, "malformed hello"},
        {1, 1217, "malformed hello"},
        {5, 0, "expected a handshake hello"},
    };
    // Each case gets a fresh loopback pair and a fresh capture, so no connection or output from
    // one case reaches the next.
    for (const auto& c : hello_cases) {
        Loopback lb;
        OutputCapture out;
        // The scripted side runs detached: only the responder's outcome is checked. 0x42 is
        // filler; no content check is reached, because the kind or the length fails first.
        asio::co_spawn(lb.ioc, send_raw_frame(lb.accepted, c.kind, Bytes(c.size, 0x42)), asio::detached);
        auto r = asio::co_spawn(lb.ioc, run_responder_handshake(lb.connected, responder, ""), asio::use_future);
        lb.run();
        // Streaming the kind and the size into the failure message shows which row failed.
        EXPECT_EQ(error_of(r), c.error) << int(c.kind) << "/" << c.size;
        out.restore();
        EXPECT_EQ(out.text(), "");  // no banner on failure
    }

    // Confirm wrong, after a correct hello and reply.
    enum class Confirm { WrongKind, Short, RoleZero, ForeignIdentity, OtherValidIdentity };
    struct ConfirmCase {
        Confirm what;
        const char* error;  // nullptr: accepted
    } confirm_cases[] = {
        {Confirm::WrongKind, "expected a responder confirm"},
        {Confirm::Short, "malformed confirm"},
        {Confirm::RoleZero, "peer identity verification FAILED — aborting (possible MITM)"},
        {Confirm::ForeignIdentity, "peer identity verification FAILED — aborting (possible MITM)"},
        {Confirm::OtherValidIdentity, nullptr},
    };
    for (const auto& c : confirm_cases) {
        Loopback lb;
        OutputCapture out;
        // A coroutine lambda reads `c` and `lb` through its captures, so the lambda object
        // `script` must stay alive until lb.run() returns. It does, because both are inside one
        // loop iteration.
        auto script = [&]() -> asio::awaitable<void> {
            ScriptedInitiator si;
            // Kind 1 carries the hello, as the hello cases above imply.
            co_await write_frame(lb.accepted, 1, hybrid_public_key_to_bytes(si.hello));
            Frame f = co_await read_frame(lb.accepted);
            auto reply = handshake_reply_from_bytes(f.body);
            // The transcript that both sides sign: the two X25519 publics, then the ML-KEM public
            // and the ciphertext. The forged cases below sign it themselves.
            const Bytes transcript = transcript_concat(si.hello.x25519_public, reply->ephemeral_public,
                                                       si.hello.mlkem_public, reply->ciphertext);
            Bytes body;
            // Kind 6 is the confirm kind that the responder accepts; only WrongKind changes it.
            uint8_t kind = 6;
            switch (c.what) {
                // A genuine confirm body sent under kind 5, so only the frame kind is wrong.
                case Confirm::WrongKind: {
                    auto done = handshake_finish(std::move(si.pair), *reply, initiator);
                    body = handshake_confirm_to_bytes({done->own_identity, done->confirm_signature});
                    kind = 5;
                    break;
                }
                // An all-zero body too short to parse, so it fails before any signature check.
                case Confirm::Short:
                    body = Bytes(95, 0);
                    break;
                // The initiator's genuine key signs the right transcript under the responder's
                // role tag. A signature valid for the wrong role must still be refused.
                case Confirm::RoleZero:
                    body = handshake_confirm_to_bytes(
                        {initiator.public_key(),
                         initiator.sign(handshake_signed_message(kHandshakeRoleResponder, transcript))});
                    break;
                // Claims `other`'s key while the signature is made by `initiator`, so the key and
                // the signature do not match.
                case Confirm::ForeignIdentity:
                    body = handshake_confirm_to_bytes(
                        {other.public_key(),
                         initiator.sign(handshake_signed_message(kHandshakeRoleInitiator, transcript))});
                    break;
                // A complete, genuine handshake by `other`: the responder accepts any identity
                // that proves itself.
                case Confirm::OtherValidIdentity: {
                    auto done = handshake_finish(std::move(si.pair), *reply, other);
                    body = handshake_confirm_to_bytes({done->own_identity, done->confirm_signature});
                    break;
                }
            }
            co_await write_frame(lb.accepted, kind, body);
        };
        asio::co_spawn(lb.ioc, script(), asio::detached);
        auto r = asio::co_spawn(lb.ioc, run_responder_handshake(lb.connected, responder, ""), asio::use_future);
        lb.run();
        out.restore();
        // On failure nothing may be printed. On success only the verified-identity line is
        // counted; its prefix is matched without the newline.
        if (c.error) {
            EXPECT_EQ(error_of(r), c.error) << int(c.what);
            EXPECT_EQ(out.text(), "");
        } else {
            // Pinning, not the handshake, decides whether to trust it.
            EXPECT_EQ(r.get().peer_identity, other.public_key());
            EXPECT_EQ(out.count("verified peer identity: " + fingerprint_groups(other.public_key())), 1u);
        }
    }
}

TEST_F(ChatTest, InitiatorRefusesBadReplyAndSendsNoConfirm) {
    const Identity initiator = generate_identity(), responder = generate_identity();
    // HangUp closes the connection after reading the hello. The other cases alter a genuine reply
    // in one way each.
    enum class Reply { WrongKind, Short, FlippedCiphertext, HangUp };
    struct Case {
        Reply what;
        const char* error;
    } cases[] = {
        {Reply::WrongKind, "expected an authenticated reply"},
        {Reply::Short, "malformed auth reply"},
        {Reply::FlippedCiphertext, "peer identity verification FAILED — aborting (possible MITM)"},
        {Reply::HangUp, "unexpected end of file"},
    };
    for (const auto& c : cases) {
        Loopback lb;
        OutputCapture out;
        auto script = [&]() -> asio::awaitable<void> {
            // The scripted responder runs on the connecting end and reads the initiator's hello
            // first.
            Frame hello = co_await read_frame(lb.connected);
            if (c.what == Reply::HangUp) {
                lb.connected.close();
                co_return;
            }
            // A genuine reply from `responder` to this hello; the cases below alter only its kind,
            // its length or one bit.
            auto respond = handshake_respond(*hybrid_public_key_from_bytes(hello.body), responder);
            Bytes reply = handshake_reply_to_bytes(respond.reply);
            uint8_t kind = 5;
            // Kind 6 is the confirm kind, not the reply kind 5 that the initiator waits for.
            if (c.what == Reply::WrongKind) kind = 6;
            // One byte short, so parsing fails with "malformed auth reply".
            if (c.what == Reply::Short) reply.pop_back();
            // Flips one bit while keeping the length, so the reply still parses but verification
            // fails.
            if (c.what == Reply::FlippedCiphertext) reply[32 + 100] ^= 0x01;
            co_await write_frame(lb.connected, kind, reply);
        };
        asio::co_spawn(lb.ioc, script(), asio::detached);
        auto i = asio::co_spawn(lb.ioc, run_initiator_handshake(lb.accepted, initiator, ""), asio::use_future);
        lb.run();
        out.restore();
        EXPECT_EQ(error_of(i), c.error) << int(c.what);
        EXPECT_EQ(out.text(), "");
        // With HangUp the scripted end is already closed, so there is nothing to read back.
        if (c.what == Reply::HangUp) continue;
        // Nothing followed the hello: after the initiator's end closes, the
        // scripted peer reads only the end of the stream.
        lb.accepted.close();
        uint8_t byte;
        boost::system::error_code ec;
        asio::read(lb.connected, asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << int(c.what);
    }
}

// ---- Receive task ----

TEST_F(ChatTest, ReceiveTaskDropsOddFramesAndReportsDisconnect) {
    Loopback lb;
    const Identity a = generate_identity(), b = generate_identity();
    OutputCapture out;
    auto i = asio::co_spawn(lb.ioc, run_initiator_handshake(lb.accepted, a, ""), asio::use_future);
    auto r = asio::co_spawn(lb.ioc, run_responder_handshake(lb.connected, b, ""), asio::use_future);
    lb.run();
    EstablishedSession is = i.get(), rs = r.get();
    out.restore();

    OutputCapture out2;
    // The session takes the listener's socket and the initiator's ratchet, with std::nullopt as
    // its third argument.
    auto session = std::make_shared<ChatSession>(std::move(lb.accepted), std::move(is.ratchet), std::nullopt);
    auto script = [&]() -> asio::awaitable<void> {
        co_await write_frame(lb.connected, 1, Bytes(1216, 0));                  // not a chat frame
        co_await write_frame(lb.connected, 4, Bytes(39, 0));                    // shorter than a header
        co_await write_frame(lb.connected, 4, Bytes(40, 0));                    // cannot decrypt
        // An empty plaintext from the responder's ratchet; decrypting it opens the initiator's
        // sending chain.
        Bytes empty = chat_ciphertext_bytes(ratchet_encrypt(rs.ratchet, {}, as_bytes(kChatAssociatedData)));
        co_await write_frame(lb.connected, 4, empty);                           // the opening message
        Bytes odd = chat_ciphertext_bytes(
            ratchet_encrypt(rs.ratchet, Bytes{0x07, 1, 2}, as_bytes(kChatAssociatedData)));
        co_await write_frame(lb.connected, 4, odd);                             // unknown inner type
        Bytes text = chat_ciphertext_bytes(
            ratchet_encrypt(rs.ratchet, text_plaintext("a\x1b[2Jb"), as_bytes(kChatAssociatedData)));
        co_await write_frame(lb.connected, 4, text);
        // Closing ends the stream, so cli_receive_loop reports the disconnect and returns, which
        // lets done.get() finish.
        lb.connected.close();
    };
    asio::co_spawn(lb.ioc, script(), asio::detached);
    auto done = asio::co_spawn(lb.ioc, cli_receive_loop(session), asio::use_future);
    lb.run();
    done.get();
    out2.restore();
    EXPECT_EQ(out2.text(), "[undecryptable message dropped]\npeer> a\\u{1b}[2Jb\n\n[peer disconnected]\n");
    // The opening message opened the initiator's sending chain.
    EXPECT_TRUE(session->can_send());
}

// ---- Whole console sessions ----

// Lines a test hands to a session, one at a time, from any thread.
class ScriptedConsole final : public LineSource {
public:
    // The channel holds up to 64 events, so a test can queue lines before the chat loop asks for
    // them.
    explicit ScriptedConsole(asio::io_context& ioc) : channel_(ioc.get_executor(), 64) {}
    void line(std::string text) { push({ConsoleEvent::Kind::Line, std::move(text), false}); }
    // The test thread calls this while the io_context runs on another thread, so try_send is
    // posted to the channel's executor and runs on the loop's thread. The handler captures `this`,
    // so the console must outlive the io_context's run.
    void push(ConsoleEvent ev) {
        asio::post(channel_.get_executor(), [this, ev] { channel_.try_send(boost::system::error_code{}, ev); });
    }
    // An error from the channel, such as a cancelled wait, is turned into a Cancelled event, as
    // the real reader does.
    asio::awaitable<ConsoleEvent> next() override {
        auto [ec, ev] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ConsoleEvent{ConsoleEvent::Kind::Cancelled, {}, false};
        co_return ev;
    }

private:
    asio::experimental::channel<void(boost::system::error_code, ConsoleEvent)> channel_;
};

// Two peers after their handshake, each chat loop running on a background
// io_context with its own scripted console.
class ChatSessionTest : public ChatTest {
protected:
    // The handshake runs the io_context to completion first. The work guard then keeps run() from
    // returning while the chat loops wait for input, and restart() is needed because the earlier
    // run() left the context stopped.
    void SetUp() override {
        ChatTest::SetUp();
        std::tie(initiator_, responder_) = lb_.handshake(listener_, connector_);
        guard_.emplace(lb_.ioc.get_executor());
        lb_.ioc.restart();
        thread_ = std::thread([this] { lb_.ioc.run(); });
    }
    // Dropping the guard lets run() return once the last task ends. The posted Eof events still
    // run, because they are queued work, and they end any chat loop still waiting; join then waits
    // for all of it.
    void TearDown() override {
        guard_.reset();
        // Tasks still running (a test that failed half-way) are cancelled by
        // closing input on both sides.
        listener_console_.push({ConsoleEvent::Kind::Eof, {}, false});
        connector_console_.push({ConsoleEvent::Kind::Eof, {}, false});
        thread_.join();
        ChatTest::TearDown();
    }
    // The listener's loop files its peer under "their-fp", the name its history is checked under.
    std::future<void> start_listener_side() {
        return asio::co_spawn(lb_.ioc,
                              cli_chat_loop(std::move(lb_.accepted), std::move(initiator_.ratchet), "their-fp",
                                            std::nullopt, false, listener_console_),
                              asio::use_future);
    }
    // The connecting side is named "host:1" and passes true. `first`, when given, is its first
    // line, echoed as "you> ..." before the ready banner.
    std::future<void> start_connector_side(std::optional<std::string> first) {
        return asio::co_spawn(lb_.ioc,
                              cli_chat_loop(std::move(lb_.connected), std::move(responder_.ratchet), "host:1",
                                            std::move(first), true, connector_console_),
                              asio::use_future);
    }
    // Bounded wait, so a loop that never ends fails the test instead of hanging it.
    static bool ends(std::future<void>& f) { return f.wait_for(kWait) == std::future_status::ready; }
    // Unlike the handshake helper, this returns the empty string when the loop ended without
    // error.
    static std::string error_of(std::future<void>& f) {
        try {
            f.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Declared first, because the consoles below are built on lb_.ioc; members are initialised in
    // declaration order.
    Loopback lb_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    const Identity listener_ = generate_identity(), connector_ = generate_identity();
    EstablishedSession initiator_, responder_;
    // Both consoles post to lb_.ioc, the context the background thread runs.
    ScriptedConsole listener_console_{lb_.ioc}, connector_console_{lb_.ioc};
    std::thread thread_;
};

TEST_F(ChatSessionTest, ListenerWaitsForOpeningMessageThenBothTalk) {
    OutputCapture out;
    auto listener = start_listener_side();
    // Before the connecting side's opening message, every line, commands
    // included, gets the not-ready notice and is not sent.
    listener_console_.line("too early");
    listener_console_.line("/help");
    // Both early lines, "/help" included, must each produce the notice: two in all.
    ASSERT_TRUE(out.wait_for("[not ready to send yet — waiting for the peer's first message]\n", 2));

    // "first!" is the connector's opening line; once it arrives, the listener can send.
    auto connector = start_connector_side("first!");
    ASSERT_TRUE(out.wait_for("peer> first!\n"));
    // The same text that was refused earlier now goes through, so the early attempt had not been
    // queued.
    listener_console_.line("too early");
    ASSERT_TRUE(out.wait_for("peer> too early\n"));
    listener_console_.line("/help");
    ASSERT_TRUE(out.wait_for("  anything else is sent as a text message. Ctrl-C to quit.\n"));
    connector_console_.line("");  // ignored
    // The leading space keeps it from being a command, so it is sent as text and shown with the
    // space.
    connector_console_.line(" /help");
    ASSERT_TRUE(out.wait_for("peer>  /help\n"));

    // Ending the connector's input closes its connection, which also ends the listener's loop.
    connector_console_.push({ConsoleEvent::Kind::Eof, {}, false});
    ASSERT_TRUE(ends(connector));
    EXPECT_EQ(error_of(connector), "");
    // The listener notices at once, though its own input is still open.
    ASSERT_TRUE(ends(listener));
    EXPECT_EQ(error_of(listener), "");

    const std::string text = out.text();
    // Three peer lines: "first!" and " /help" at the listener, "too early" at the connector.
    EXPECT_EQ(out.count("peer> "), 3u);
    EXPECT_EQ(out.count("you> first!\n"), 1u);
    EXPECT_EQ(out.count("  commands:  /file <path>  — send a file     /help — this help\n"), 1u);
    EXPECT_EQ(out.count("[peer disconnected]"), 1u);  // only the listener's; the connector stopped its own task
    // On the connecting side, the echo of its first line comes right before the ready banner.
    EXPECT_NE(text.find("you> first!\n--- chat ready: type a line + Enter to send, or '/file <path>' to send a "
                        "file (Ctrl-C to quit) ---\n"),
              std::string::npos);

    // Each side's history, under its own name for the other.
    History theirs = load_history(history_path("their-fp"));
    ASSERT_EQ(theirs.entries.size(), 3u);
    EXPECT_EQ(theirs.entries[0].text, "first!");
    EXPECT_TRUE(theirs.entries[0].from_peer);
    EXPECT_EQ(theirs.entries[1].text, "too early");
    EXPECT_FALSE(theirs.entries[1].from_peer);
    EXPECT_TRUE(theirs.entries[2].from_peer);
    // The connector's view of the same three messages, with the directions reversed.
    History mine = load_history(history_path("host:1"));
    ASSERT_EQ(mine.entries.size(), 3u);
    EXPECT_FALSE(mine.entries[0].from_peer);
    EXPECT_EQ(mine.entries[1].text, "too early");
    EXPECT_EQ(mine.entries[2].text, " /help");
}

TEST_F(ChatSessionTest, DamagedHistoryIsReportedNeverWrittenAndTheChatGoesOn) {
    const std::string path = history_path("host:1");
    // 80 bytes that no seal of this program produced, under the connector's history name.
    write_bytes(path, Bytes(80, 0x5a));  // no seal of ours
    // Kept so that, after the chat, the file can be shown to be byte for byte unchanged.
    const Bytes damaged = file_bytes(path);
    // Both reports end with this reason; they differ only in their "not loaded" or "not saved"
    // prefix.
    const std::string why = "history file " + path +
                            " cannot be opened: damaged, or sealed under another device key; move it aside to start "
                            "afresh]\n";
    ::testing::internal::CaptureStderr();
    OutputCapture out;
    auto listener = start_listener_side();
    auto connector = start_connector_side("first!");
    ASSERT_TRUE(out.wait_for("peer> first!\n"));
    // "back" reaches the connector, which cannot save it to its damaged history.
    listener_console_.line("back");
    ASSERT_TRUE(out.wait_for("peer> back\n"));
    connector_console_.push({ConsoleEvent::Kind::Eof, {}, false});
    ASSERT_TRUE(ends(connector));
    EXPECT_EQ(error_of(connector), "");
    ASSERT_TRUE(ends(listener));
    out.restore();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Once when the chat starts, then once for each message it could not keep.
    EXPECT_EQ(err, "[history not loaded: " + why + "[history not saved: " + why + "[history not saved: " + why);
    EXPECT_EQ(file_bytes(path), damaged);
    // The listener's own history is sound and holds both messages.
    EXPECT_EQ(load_history(history_path("their-fp")).entries.size(), 2u);
}

TEST_F(ChatSessionTest, FilesOfEveryShapeArriveIdentical) {
    OutputCapture out;
    auto listener = start_listener_side();
    auto connector = start_connector_side(std::nullopt);
    // Two ready banners, one per side, so both can send.
    ASSERT_TRUE(out.wait_for("--- chat ready", 2));

    fs::create_directory("src");
    // Sizes 0, 8192, 8193 and 1 MiB. The typed paths carry padding, "./" and "..", and each file
    // must still arrive under its last path component.
    struct Case {
        size_t size;
        std::string path;  // as typed after "/file "
        std::string name;
    } cases[] = {
        {0, "src/e.txt", "e.txt"},
        {8192, " src/one.bin\t ", "one.bin"},
        {8193, "./src/two.bin", "two.bin"},
        {1 << 20, "src/../src/big.bin", "big.bin"},
    };
    size_t done = 0;
    for (const auto& c : cases) {
        Bytes data(c.size);
        // Each byte depends on its position and on the file's size, so any reordering, loss or
        // mix-up between files changes the content.
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + c.size);
        write_bytes("src/" + c.name, data);
        connector_console_.line("/file " + c.path);
        // The number of "✓ received file" lines grows by one per case, so each wait is for this
        // case's file.
        ASSERT_TRUE(out.wait_for("✓ received file", ++done)) << c.name;
        EXPECT_EQ(out.count("you> [sent file '" + c.name + "' (" + std::to_string(c.size) + " bytes)]\n"), 1u);
        EXPECT_EQ(out.count("[receiving file '" + c.name + "' (" + std::to_string(c.size) + " bytes) -> recv-" +
                            c.name + "]\n"),
                  1u);
        EXPECT_EQ(out.count("✓ received file '" + c.name + "' (" + std::to_string(c.size) + " bytes) -> recv-" +
                            c.name + "\n"),
                  1u);
        EXPECT_EQ(file_bytes("recv-" + c.name), data) << c.name;
    }

    // Failures to read are printed and the chat goes on.
    connector_console_.line("/file    ");
    connector_console_.line("/file src");
    connector_console_.line("/file src/missing");
    ASSERT_TRUE(out.wait_for("[can't read 'src/missing': No such file or directory (os error 2)]\n"));
    EXPECT_EQ(out.count("[can't read '': No such file or directory (os error 2)]\n"), 1u);
    EXPECT_EQ(out.count("[can't read 'src': Is a directory (os error 21)]\n"), 1u);
    // This text is the only entry the connector's history gets: the earlier file sends leave no
    // history entries.
    connector_console_.line("still here");
    ASSERT_TRUE(out.wait_for("peer> still here\n"));
    // Sent files are not recorded in the history.
    EXPECT_EQ(load_history(history_path("host:1")).entries.size(), 1u);

    // Ending the listener's input ends both loops, because the connector sees the connection
    // close.
    listener_console_.push({ConsoleEvent::Kind::Eof, {}, false});
    ASSERT_TRUE(ends(listener));
    ASSERT_TRUE(ends(connector));
    EXPECT_EQ(error_of(connector), "");
}

TEST_F(ChatSessionTest, LineAtTheFrameCapIsSentOneMoreByteEndsTheChat) {
    OutputCapture out;
    auto listener = start_listener_side();
    auto connector = start_connector_side(std::nullopt);
    ASSERT_TRUE(out.wait_for("--- chat ready", 2));

    const std::string fits(65479, 'x');  // body: 40 + 1 + 65479 + 16 = 65536
    connector_console_.line(fits);
    ASSERT_TRUE(out.wait_for("peer> " + fits + "\n"));
    // One byte over the cap: the send fails with "frame too large", and that error ends the
    // connector's loop.
    connector_console_.line(fits + "y");
    ASSERT_TRUE(ends(connector));
    EXPECT_EQ(error_of(connector), "frame too large");
    ASSERT_TRUE(ends(listener));  // the listener sees the connection end
    EXPECT_EQ(error_of(listener), "");
    EXPECT_TRUE(out.wait_for("\n[peer disconnected]\n"));
}

TEST_F(ChatSessionTest, InputEndingOrFailingStopsTheReceiveTask) {
    OutputCapture out;
    auto listener = start_listener_side();
    auto connector = start_connector_side(std::nullopt);
    ASSERT_TRUE(out.wait_for("--- chat ready", 2));
    // A line that is not valid UTF-8 ends the connector's loop with that error, and its connection
    // closes.
    connector_console_.push({ConsoleEvent::Kind::BadLine, {}, false});
    ASSERT_TRUE(ends(connector));
    EXPECT_EQ(error_of(connector), "stream did not contain valid UTF-8");
    ASSERT_TRUE(ends(listener));
    // Only the listener reports the disconnect: the connector's receive task
    // was stopped, not left to print later.
    EXPECT_EQ(out.count("[peer disconnected]"), 1u);
}

// ---- Inner messages and received files ----

// ---- connect's time limits ----

// Runs connect_to_peer under short limits against `address`; its error text.
std::string connect_error(const std::string& address, ConnectLimits limits) {
    // A context of its own, run on its own thread, so the test can stop it if connecting never
    // ends.
    asio::io_context ioc;
    const Identity identity = generate_identity();
    auto done = asio::co_spawn(ioc, connect_to_peer_with_limits(address, std::nullopt, identity, limits),
                               asio::use_future);
    std::thread runner([&] { ioc.run(); });
    const bool ended = done.wait_for(kWait) == std::future_status::ready;
    // Without stop(), a hung connect would keep run() and the join below from ever returning.
    if (!ended) ioc.stop();
    runner.join();
    if (!ended) return "still connecting";
    try {
        done.get();
    } catch (const std::exception& e) {
        // The whole error text is returned, so each test can compare it exactly.
        return error_chain_text(e);
    }
    return "no error";
}

std::string address_of(const tcp::acceptor& acceptor) {
    // The acceptor was bound to port 0, so the real port is read back from it.
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

TEST_F(ChatTest, ConnectGivesUpOnPeersThatNeverCompleteTheHandshake) {
    // The first limit is for establishing the connection, the second for the handshake: here 300
    // ms for the handshake. The next test swaps the roles to time out the connect.
    const ConnectLimits limits{std::chrono::seconds(10), std::chrono::milliseconds(300)};
    const struct {
        const char* what;
        bool sends_hello;
    } peers[] = {
        {"accepts and says nothing", false},
        {"sends a hello, then nothing", true},
    };
    for (const auto& peer : peers) {
        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::promise<void> stop;
        // Accepts one connection, optionally sends a genuine hello, then holds the socket open in
        // silence until told to stop.
        std::thread silent([&] {
            tcp::socket s = acceptor.accept();
            if (peer.sends_hello) {
                auto [pair, hello] = hybrid_keypair();
                asio::write(s, asio::buffer(encode_frame(static_cast<uint8_t>(FrameKind::Hello),
                                                         hybrid_public_key_to_bytes(hello))));
            }
            stop.get_future().wait();  // holds the connection open, saying nothing more
        });
        OutputCapture out;
        const std::string error = connect_error(address_of(acceptor), limits);
        out.restore();
        // Released only after connect_error has returned, so the timeout, not a closed connection,
        // ended the connect.
        stop.set_value();
        silent.join();
        EXPECT_EQ(error, "handshake timed out after 300 ms") << peer.what;
        // The TCP connection was made, so "connected to ..." is printed exactly once before the
        // handshake times out.
        EXPECT_EQ(out.count("connected to " + address_of(acceptor) + "\n"), 1u) << peer.what;
        // A handshake that never finished pins nobody, so no contacts file appears.
        EXPECT_FALSE(fs::exists(profile_file("contacts"))) << peer.what;
    }
}

TEST_F(ChatTest, ConnectGivesUpOnAConnectionThatIsNeverEstablished) {
    // A listener that never accepts and whose queue is full: the system
    // drops further connection requests, so connecting hangs.
    asio::io_context ioc;
    // reuse_address is off, and the backlog of 0 set below leaves the queue no room.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0), false);
    acceptor.listen(0);
    // This connection fills the queue, so the connect made by connect_error gets no answer.
    tcp::socket queued(ioc);
    queued.connect(acceptor.local_endpoint());
    OutputCapture out;
    const std::string error =
        connect_error(address_of(acceptor), {std::chrono::milliseconds(300), std::chrono::seconds(30)});
    out.restore();
    EXPECT_EQ(error, "connecting to " + address_of(acceptor) + " timed out after 300 ms");
    // Nothing printed: without a connection there is no "connected to" line.
    EXPECT_EQ(out.text(), "");
}

// One person, one contact: the name a live session files its peer under.
TEST(ChatNames, LiveSessionsUseTheNameThatHoldsThePeer) {
    PublicKey peer{}, other{};
    peer.fill(0x11);
    other.fill(0x22);
    const std::string fp = fingerprint_groups(peer);
    // Builds a ContactMap where each named entry holds only the given identity key.
    auto with = [](std::initializer_list<std::pair<const char*, const PublicKey*>> pins) {
        ContactMap map;
        for (const auto& [name, key] : pins) map[name].identity_key = *key;
        return map;
    };
    const struct {
        const char* what;
        ContactMap map;
        std::string preferred;
        std::string name;
    } cases[] = {
        {"pinned nowhere, address free", {}, "127.0.0.1:9100", "127.0.0.1:9100"},
        {"pinned nowhere, listener", {}, fp, fp},
        {"pinned as alice, reached by address", with({{"alice", &peer}}), "127.0.0.1:9100", "alice"},
        {"pinned as alice, heard by a listener", with({{"alice", &peer}}), fp, "alice"},
        {"pinned under two names: the preferred one", with({{"alice", &peer}, {"127.0.0.1:9100", &peer}}),
         "127.0.0.1:9100", "127.0.0.1:9100"},
        {"address holds someone else", with({{"127.0.0.1:9100", &other}}), "127.0.0.1:9100", fp},
        {"address holds someone else, peer is alice", with({{"127.0.0.1:9100", &other}, {"alice", &peer}}),
         "127.0.0.1:9100", "alice"},
        {"dialled contact", with({{"alice", &peer}, {"Alice", &other}}), "alice", "alice"},
    };
    // When the preferred name holds a different key, the peer's own pin is used if there is one
    // (alice), otherwise its fingerprint groups. "Alice" and "alice" are distinct names.
    for (const auto& c : cases) EXPECT_EQ(live_contact_name(c.map, peer, c.preferred), c.name) << c.what;
}

TEST(ChatNames, SanitisedFileNames) {
    struct Case {
        const char* name;
        const char* saved;
    } cases[] = {
        {"../a b/ü.txt", ".._a_b__.txt"},
        {"report-2024_v1.PDF", "report-2024_v1.PDF"},
        {"", ""},
        {"日本", "__"},
        {"a\xef\xbf\xbd\x01/", "a___"},
    };
    // Each non-alphanumeric code point other than '.', '-' and '_' becomes one '_'. For example
    // "a\xef\xbf\xbd\x01/" gives "a___": U+FFFD, the control byte and '/' each turn into one '_'.
    for (const auto& c : cases) EXPECT_EQ(sanitise_file_name(c.name), c.saved) << c.name;
}

TEST(ChatNames, ReceivedFileNamesGetANumberAndFitTheFileSystem) {
    const std::string a300(300, 'a');
    struct Case {
        const char* what;
        std::string sanitised;
        unsigned number;
        size_t max_bytes;
        std::string saved;
    } cases[] = {
        {"first try", "report.pdf", 1, 255, "recv-report.pdf"},
        {"taken once", "report.pdf", 2, 255, "recv-report (2).pdf"},
        {"taken twice", "report.pdf", 3, 255, "recv-report (3).pdf"},
        {"no extension", "README", 2, 255, "recv-README (2)"},
        {"dotfile", ".profile", 2, 255, "recv-.profile (2)"},
        {"dotfile with extension", ".config.json", 2, 255, "recv-.config (2).json"},
        {"last extension only", "archive.tar.gz", 2, 255, "recv-archive.tar (2).gz"},
        {"trailing dot", "notes.", 2, 255, "recv-notes. (2)"},
        {"empty name", "", 2, 255, "recv- (2)"},
        {"long, extension kept", a300 + ".pdf", 1, 255, "recv-" + std::string(246, 'a') + ".pdf"},
        {"long, numbered", a300 + ".pdf", 2, 255, "recv-" + std::string(242, 'a') + " (2).pdf"},
        {"long, no extension", a300, 12, 255, "recv-" + std::string(245, 'a') + " (12)"},
        {"extension too long to keep", "a." + a300, 1, 255, "recv-a." + std::string(248, 'a')},
        {"smaller file system", "report.pdf", 1, 12, "recv-rep.pdf"},
        {"exactly the limit", std::string(250, 'b'), 1, 255, "recv-" + std::string(250, 'b')},
    };
    for (const auto& c : cases) {
        // "recv-" takes 5 bytes. For a300+".pdf" under 255, 5+246+4 = 255; numbered, 5+242+"
        // (2)"+".pdf" = 255; a 248-byte extension cannot be kept, so the name is cut as a whole.
        const std::string saved = received_file_name(c.sanitised, c.number, c.max_bytes);
        EXPECT_EQ(saved, c.saved) << c.what;
        EXPECT_LE(saved.size(), c.max_bytes) << c.what;
    }
}

TEST(ChatNames, ControlCharactersAreEscaped) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain\ttab ü", "plain\ttab ü"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {"line\nforged", "line\\u{a}forged"},
        {"cr\r\x7f", "cr\\u{d}\\u{7f}"},
        {"c1 \xc2\x9b x \xc2\xa0", "c1 \\u{9b} x \xc2\xa0"},
        {std::string("nul\0", 4), "nul\\u{0}"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

Bytes file_start(std::string_view name, uint64_t size) { return file_start_plaintext(name, size); }
// Prefixes the chunk's inner type byte to the data; `data` is taken by value so the caller's bytes
// stay untouched.
Bytes chunk(Bytes data) {
    data.insert(data.begin(), kInnerFileChunk);
    return data;
}
// The end of a file is a single byte holding only its inner type.
const Bytes kEnd{kInnerFileEnd};

TEST_F(ChatTest, ReceivedFilesKeepToTheirDeclaredSize) {
    // No history is given, so only printing and file writing are exercised; `pending` carries the
    // open file from one message to the next.
    ChatHistory none;
    std::optional<IncomingFile> pending;
    OutputCapture out;

    // Empty file: start and end only.
    handle_inner_message(file_start("e.txt", 0), none, pending);
    handle_inner_message(kEnd, none, pending);
    // Fewer bytes than declared.
    handle_inner_message(file_start("short", 10), none, pending);
    handle_inner_message(chunk(Bytes(8, 'a')), none, pending);
    handle_inner_message(kEnd, none, pending);
    // More than declared: the file stops at the declared size.
    handle_inner_message(file_start("long", 4), none, pending);
    handle_inner_message(chunk(Bytes{'1', '2', '3'}), none, pending);
    handle_inner_message(chunk(Bytes{'4', '5', '6'}), none, pending);
    handle_inner_message(kEnd, none, pending);
    // A second start while one is pending replaces it; the first stays as it was.
    handle_inner_message(file_start("first", 3), none, pending);
    handle_inner_message(chunk(Bytes{'x'}), none, pending);
    handle_inner_message(file_start("second", 1), none, pending);
    handle_inner_message(chunk(Bytes{'y'}), none, pending);
    handle_inner_message(kEnd, none, pending);
    out.restore();

    // A shortfall is reported at the received size (8 of 10). An overrun is cut at the declared 4
    // bytes yet still flagged. "first" gets no ✓ line: its open file was replaced, keeping only
    // 'x'.
    EXPECT_EQ(out.text(),
              "[receiving file 'e.txt' (0 bytes) -> recv-e.txt]\n"
              "✓ received file 'e.txt' (0 bytes) -> recv-e.txt\n"
              "[receiving file 'short' (10 bytes) -> recv-short]\n"
              "✓ received file 'short' (8 bytes) [SIZE MISMATCH] -> recv-short\n"
              "[receiving file 'long' (4 bytes) -> recv-long]\n"
              "✓ received file 'long' (4 bytes) [SIZE MISMATCH] -> recv-long\n"
              "[receiving file 'first' (3 bytes) -> recv-first]\n"
              "[receiving file 'second' (1 bytes) -> recv-second]\n"
              "✓ received file 'second' (1 bytes) -> recv-second\n");
    EXPECT_TRUE(fs::exists("recv-e.txt"));
    EXPECT_EQ(fs::file_size("recv-e.txt"), 0u);
    EXPECT_EQ(file_bytes("recv-short"), Bytes(8, 'a'));
    EXPECT_EQ(file_bytes("recv-long"), (Bytes{'1', '2', '3', '4'}));
    EXPECT_EQ(file_bytes("recv-first"), Bytes{'x'});
    EXPECT_EQ(file_bytes("recv-second"), Bytes{'y'});
    // Each end message closes the open file, so nothing is left pending.
    EXPECT_FALSE(pending.has_value());
}

// Whatever the names, every received file is kept, created for this user
// alone, and announced under the name it was written to.
TEST_F(ChatTest, ReceivedFilesNeverReplaceOneAnother) {
    // Taken beforehand, so the peer's "x.txt" must skip to number 3 and neither planted file is
    // touched.
    write_bytes("recv-x.txt", bytes_of("mine"));
    write_bytes("recv-x (2).txt", bytes_of("mine too"));
    const std::string long_name = std::string(296, 'L') + ".pdf";
    const std::string long_saved = "recv-" + std::string(246, 'L') + ".pdf";
    const std::string long_saved_2 = "recv-" + std::string(242, 'L') + " (2).pdf";
    struct Case {
        std::string name;
        std::string content;
        std::string saved;
    } cases[] = {
        {"report.pdf", "first", "recv-report.pdf"},
        {"report.pdf", "second", "recv-report (2).pdf"},
        {"фото.jpg", "photo", "recv-____.jpg"},
        {"файл.jpg", "file", "recv-____ (2).jpg"},
        {"x.txt", "theirs", "recv-x (3).txt"},
        {long_name, "long", long_saved},
        {long_name, "long again", long_saved_2},
        {".hidden", "dot", "recv-.hidden"},
        {".hidden", "dot again", "recv-.hidden (2)"},
    };
    // With umask 0, the mode seen afterwards is exactly the one the program asked for when
    // creating the file.
    const mode_t old_umask = ::umask(0);  // the mode is the program's own choice
    OutputCapture out;
    std::string expected;
    for (const auto& c : cases) {
        ChatHistory none;
        std::optional<IncomingFile> pending;
        const Bytes content = bytes_of(c.content);
        handle_inner_message(file_start(c.name, content.size()), none, pending);
        handle_inner_message(chunk(content), none, pending);
        handle_inner_message(kEnd, none, pending);
        const std::string size = std::to_string(content.size());
        expected += "[receiving file '" + c.name + "' (" + size + " bytes) -> " + c.saved + "]\n";
        expected += "✓ received file '" + c.name + "' (" + size + " bytes) -> " + c.saved + "\n";
    }
    out.restore();
    ::umask(old_umask);
    EXPECT_EQ(out.text(), expected);
    for (const auto& c : cases) {
        EXPECT_EQ(file_bytes(c.saved), bytes_of(c.content)) << c.saved;
        struct stat st{};
        ASSERT_EQ(::stat(c.saved.c_str(), &st), 0) << c.saved;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.saved;
    }
    EXPECT_EQ(file_bytes("recv-x.txt"), bytes_of("mine"));
    EXPECT_EQ(file_bytes("recv-x (2).txt"), bytes_of("mine too"));
    // Only the cases' files plus the two planted ones exist, so no temporary or partial file is
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), std::ssize(cases) + 2);
}

TEST_F(ChatTest, MalformedFileMessagesAreIgnored) {
    ChatHistory none;
    std::optional<IncomingFile> pending;
    OutputCapture out;
    // Length field 20 but only 30 bytes in all (33 needed).
    Bytes short_start = file_start(std::string(20, 'n'), 5);
    // Cuts the start message inside its name, so the declared name length cannot be satisfied.
    short_start.resize(30);
    handle_inner_message(short_start, none, pending);
    // A start message with three zero bytes after its type byte: too short to carry a size.
    handle_inner_message(Bytes{kInnerFileStart, 0, 0, 0}, none, pending);
    handle_inner_message(chunk(Bytes{'z'}), none, pending);  // nothing pending
    handle_inner_message(kEnd, none, pending);
    // A two-byte message with some other leading byte; it must leave no output and no file.
    handle_inner_message(Bytes{0x04, 'x'}, none, pending);
    // Bytes after the size field are ignored.
    Bytes padded = file_start("p", 0);
    padded.push_back(0xEE);
    // Accepted despite the trailing byte, creating recv-p as the directory count shows.
    handle_inner_message(padded, none, pending);
    out.restore();
    EXPECT_EQ(out.text(), "[receiving file 'p' (0 bytes) -> recv-p]\n");
    // recv-p is the only entry in the working directory; no malformed message created anything.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

// A name taken by a link, a directory or a FIFO is taken like any other: the
// file is saved beside it, and nothing is written through it.
TEST_F(ChatTest, ReceivedFileIsOnlyEverARegularFileOfItsOwn) {
    // "keep me" must survive: writing through the link would overwrite it.
    write_bytes("target", bytes_of("keep me"));
    fs::create_symlink("target", "recv-link.txt");
    fs::create_symlink("nowhere", "recv-dangling");
    fs::create_directory("recv-dir");
    ASSERT_EQ(::mkfifo("recv-fifo", 0600), 0);  // nobody reads it: opening must not block
    struct Case {
        const char* name;
        const char* saved;
    } cases[] = {
        {"link.txt", "recv-link (2).txt"},
        {"dangling", "recv-dangling (2)"},
        {"dir", "recv-dir (2)"},
        {"fifo", "recv-fifo (2)"},
    };
    for (const auto& c : cases) {
        ChatHistory none;
        std::optional<IncomingFile> pending;
        OutputCapture out;
        handle_inner_message(file_start(c.name, 3), none, pending);
        handle_inner_message(chunk(bytes_of("new")), none, pending);
        handle_inner_message(kEnd, none, pending);
        out.restore();
        EXPECT_EQ(out.text(), std::string("[receiving file '") + c.name + "' (3 bytes) -> " + c.saved + "]\n" +
                                  "✓ received file '" + c.name + "' (3 bytes) -> " + c.saved + "\n");
        // symlink_status does not follow links, so a link named like the saved file would not pass
        // as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.saved))) << c.saved;
        EXPECT_EQ(file_bytes(c.saved), bytes_of("new")) << c.saved;
    }
    EXPECT_EQ(file_bytes("target"), bytes_of("keep me"));
    EXPECT_FALSE(fs::exists("nowhere"));
    EXPECT_TRUE(fs::is_symlink("recv-link.txt"));
    EXPECT_TRUE(fs::is_directory("recv-dir"));
    EXPECT_TRUE(fs::is_empty("recv-dir"));
}

TEST_F(ChatTest, HistoryThatCannotBeReadIsReportedAndTheChatGoesOn) {
    const std::string path = history_path("peer");
    // The path exists, so the history counts as present but unreadable, not empty.
    fs::create_directory(path);  // exists, but reading it fails
    ChatHistory history(History{path, {}});
    std::optional<IncomingFile> pending;
    OutputCapture out;
    ::testing::internal::CaptureStderr();
    handle_inner_message(text_plaintext("still shown"), history, pending);
    const std::string err = ::testing::internal::GetCapturedStderr();
    out.restore();
    EXPECT_EQ(out.text(), "peer> still shown\n");
    // The save fails on reading the history back, which history_append does under its lock, yet
    // the message was shown first.
    EXPECT_EQ(err, "[history not saved: cannot read history file " + path + ": Is a directory (os error 21)]\n");
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(ChatTest, PeerTextsAreRecordedAsReceivedButNeverAsMediaMarkers) {
    const std::string path = history_path("peer");
    ChatHistory history(History{path, {}});
    std::optional<IncomingFile> pending;
    OutputCapture out;
    handle_inner_message(text_plaintext("hello\x1b"), history, pending);
    handle_inner_message(text_plaintext("\x02" "id\x02" "image/png"), history, pending);
    // An empty text followed by the byte 0xFF, which is not valid UTF-8; both the shown and the
    // stored text become U+FFFD.
    Bytes bad = text_plaintext("");
    bad.push_back(0xFF);
    handle_inner_message(bad, history, pending);
    out.restore();
    EXPECT_EQ(out.text(), "peer> hello\\u{1b}\npeer> \\u{2}id\\u{2}image/png\npeer> \xef\xbf\xbd\n");
    History stored = load_history(path);
    ASSERT_EQ(stored.entries.size(), 3u);
    EXPECT_EQ(stored.entries[0].text, "hello\x1b");
    EXPECT_EQ(stored.entries[1].text, "\xef\xbf\xbd" "id\x02" "image/png");
    EXPECT_EQ(stored.entries[2].text, "\xef\xbf\xbd");
    for (const auto& e : stored.entries) EXPECT_TRUE(e.from_peer);
}

// ---- Console input ----

std::vector<ConsoleEvent> split_all(const std::vector<std::string>& reads) {
    // One splitter across all reads, as a reader thread uses it, then finish() for the end of
    // input.
    LineSplitter s;
    std::vector<ConsoleEvent> out;
    for (const auto& r : reads) {
        auto evs = s.feed(r);
        out.insert(out.end(), evs.begin(), evs.end());
    }
    auto evs = s.finish();
    out.insert(out.end(), evs.begin(), evs.end());
    return out;
}

// L: is a line, L! a line cut at the cap, BAD an invalid line, EOF the end; "?" flags any other
// kind.
std::string describe(const std::vector<ConsoleEvent>& evs) {
    std::string out;
    for (const auto& e : evs) {
        switch (e.kind) {
            case ConsoleEvent::Kind::Line: out += (e.too_long ? "L!" : "L:") + e.text + "|"; break;
            case ConsoleEvent::Kind::BadLine: out += "BAD|"; break;
            case ConsoleEvent::Kind::Eof: out += "EOF|"; break;
            default: out += "?|"; break;
        }
    }
    return out;
}

TEST(ConsoleLines, SplitsAndChecksLines) {
    struct Case {
        std::vector<std::string> reads;
        std::string events;
    } cases[] = {
        {{"a\nb\r\n\nlast"}, "L:a|L:b|L:|L:last|EOF|"},
        {{"sp", "lit\n", "\r\n"}, "L:split|L:|EOF|"},
        {{"x\r"}, "L:x\r|EOF|"},  // a carriage return is stripped only before a line feed
        {{"ok\n\xff\xfe\nafter\n"}, "L:ok|BAD|L:after|EOF|"},
        {{"\xc3", "\xa9\n"}, "L:\xc3\xa9|EOF|"},  // a character split across reads
        {{}, "EOF|"},
    };
    // Every sequence of reads ends in exactly one EOF event, even with no input at all.
    for (const auto& c : cases) EXPECT_EQ(describe(split_all(c.reads)), c.events);

    // An endless line is cut at the cap and flagged, and the next line is whole.
    LineSplitter s;
    // Half the cap plus one, so two chunks already pass the cap. Nothing comes out until the
    // newline; then the line is cut to exactly kMaxConsoleLine and flagged.
    std::string chunk_of(kMaxConsoleLine / 2 + 1, 'z');
    EXPECT_TRUE(s.feed(chunk_of).empty());
    EXPECT_TRUE(s.feed(chunk_of).empty());
    auto evs = s.feed(chunk_of + "\nnext\n");
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_TRUE(evs[0].too_long);
    EXPECT_EQ(evs[0].text.size(), kMaxConsoleLine);
    EXPECT_EQ(describe({evs[1]}), "L:next|");
}

TEST(ConsoleLines, ReaderThreadQueuesLinesAndKeepsEndOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The reader thread reads the pipe's read end; the test writes into fds[1].
    auto reader = ConsoleReader::start(fds[0]);
    asio::io_context ioc;
    auto next = [&] {
        auto f = asio::co_spawn(ioc, reader->next(), asio::use_future);
        ioc.restart();
        ioc.run();
        return f.get();
    };

    // A wait that is cancelled gives Cancelled and loses no later line.
    asio::cancellation_signal cancel;
    auto waiting = asio::co_spawn(ioc, reader->next(),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // poll() starts the wait, so it is pending when the cancellation arrives.
    ioc.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ioc.restart();
    ioc.run();
    // Lines written after the cancelled wait still arrive in order below, so cancelling loses
    // nothing.
    EXPECT_EQ(waiting.get().kind, ConsoleEvent::Kind::Cancelled);

    const std::string input = "one\ntwo\r\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    EXPECT_EQ(describe({next()}), "L:one|");
    EXPECT_EQ(describe({next()}), "L:two|");
    ::close(fds[1]);
    // Closing the write end ends the pipe's input, so the reader reports EOF.
    EXPECT_EQ(describe({next()}), "EOF|");
    EXPECT_EQ(describe({next()}), "EOF|");  // a later session sees the end at once
    ::close(fds[0]);
}

TEST(ConsoleLines, EndOfInputAtATerminalEndsOnlyThatChat) {
    int master = -1, slave = -1;
    // A pseudo-terminal with default settings. The slave stands in for standard input at a
    // terminal; the test types into the master.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto reader = ConsoleReader::start(slave);
    asio::io_context ioc;
    auto next = [&] {
        auto f = asio::co_spawn(ioc, reader->next(), asio::use_future);
        ioc.restart();
        ioc.run();
        return f.get();
    };
    // Ctrl-D (the terminal's end-of-file character) at the start of a line.
    const std::string first = "a\n\x04";
    ASSERT_EQ(::write(master, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(describe({next()}), "L:a|");
    // Ctrl-D right after a newline gives a read of zero bytes, reported as the end of this chat's
    // input.
    EXPECT_EQ(describe({next()}), "EOF|");
    // The next session reads the terminal again.
    const std::string second = "b\n";
    ASSERT_EQ(::write(master, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    // The same reader keeps serving: at a terminal, an end of input ends only one session, not the
    // reader.
    EXPECT_EQ(describe({next()}), "L:b|");
    // The reader thread stays blocked on the terminal; both ends stay open
    // for the rest of the process, as standard input would.
}

}  // namespace
}  // namespace velmora
