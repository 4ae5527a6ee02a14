// The live chat's bytes on the wire for fixed random draws and fixed
// identities: hello, reply and confirm frames, the pairwise root and safety
// emoji, and the chat frames of both directions (opening message, texts,
// a DH ratchet step each way, the three file messages). The expected values
// were computed apart from this code base, from the protocol alone, with a
// general-purpose crypto library; only the ML-KEM-768 outputs (checked
// against the FIPS 203 known answers elsewhere) were taken as inputs. Any
// change to a label, a field order, a derivation or a frame layout shows up
// here, where a round trip between two copies of our own code would not.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/framing.hpp"
#include "base/profile.hpp"
#include "chat/chat_session.hpp"
#include "chat/direct.hpp"
#include "chat/handshake_driver.hpp"
#include "crypto.hpp"
#include "derive.hpp"
#include "handshake.hpp"
#include "mlkem768.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using test::hex;
using test::seq;
using test::ScriptedRandom;

// Draws: the initiator's hello secret and ML-KEM key-generation seed; the
// responder's ephemeral secret and ML-KEM message seed; the responder's
// first ratchet secret; the initiator's ratchet secret at its DH step; the
// responder's ratchet secret at its DH step. Identity seeds 10.. and 50...
const Bytes kHelloSecret = seq(0x01, 32);
const Bytes kKeygenSeed = seq(0x00, 64);
const Bytes kEphemeralSecret = seq(0x80, 32);
const Bytes kMessageSeed = seq(0x40, 32);
const Bytes kResponderRatchet1 = seq(0xa0, 32);
const Bytes kInitiatorRatchet = seq(0xc0, 32);
const Bytes kResponderRatchet2 = seq(0xe0, 32);

// Whole frames (version, kind, length, body); the two long ones by SHA-256.
constexpr const char* kHelloFrameSha256 = "71aa507dccae28913f19cd3024db80b1b45e040f6364654fdc2cb657d9488265";
constexpr const char* kReplyFrameSha256 = "bd054954347a69d26278cb248f8488caac0d0ffc428bdee69e8c68c08570a16a";
constexpr const char* kConfirmFrame =
    "0106000000607776e870b93354f2a0b24c23f2a36cc4e80e223218c1b97926fdd018396a2b9b172e0f20802ea97066b0f0bbb7fec48799ae"
    "a55b58411b1d2b3c80b5d550fd0efd59195c5760c6fc41b5e6b43bdc7f192120d416c9c9e493ba681add1ff1b303";
constexpr const char* kSharedSecret = "cd7bd450d6abebba0231214a95c2c667480ec34b7f73099c1949fb89d47ecc45";
constexpr const char* kPairwiseRoot = "da2d0810af4320c7e883c849d0573b6edf93ba8d2e75882e911a5540d85a5c06";
constexpr const char* kSafetyEmoji = "🧭 🎸 🐢 🧭 🦊 🌊 ⭐ 🦉 🌲 🐢 🌙 🎲 🍎 ⭐ 🍀 🐳";
// Responder → initiator: the empty opening message, then the text "hi".
constexpr const char* kOpeningFrame =
    "010400000038605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c0000000000000000a1cd802a49dfa8afc1"
    "a8a0d8562679a3";
constexpr const char* kHiFrame =
    "01040000003b605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c0000000000000001dd5e3b3d0759e54420"
    "ae3699e4e9312bdb24e1";
// Initiator → responder, after its DH step: the text "hello back".
constexpr const char* kHelloBackFrame =
    "010400000043dc2cca31e8e43bbd91dff7e475cca3347eb478107d5bd765aba4ae4a30c35d4400000000000000000f5481144bcefca5b9"
    "29a0dcc193bf3a0b239dffa49c4cc633dbb0";
// Responder → initiator, after its DH step (PN 2): FileStart of "e.txt"
// declaring 3 bytes, FileChunk "abc", FileEnd.
constexpr const char* kFileStartFrame =
    "01040000004a736845d54e87de09d6bb114aa7042c50a4a015bd9901d1a0026f5956533a151900000002000000000f7ff90389c6dd99cd"
    "49bfda4c0aaf018e01c086f994159e85c280100480537dd9cb";
constexpr const char* kFileChunkFrame =
    "01040000003c736845d54e87de09d6bb114aa7042c50a4a015bd9901d1a0026f5956533a15190000000200000001b4c25a717397b9e9a1"
    "6651c067d06bf2b7c5aad7";
constexpr const char* kFileEndFrame =
    "010400000039736845d54e87de09d6bb114aa7042c50a4a015bd9901d1a0026f5956533a151900000002000000028076c67ad5fb95726c"
    "6c1c47c5dfe6547b";

Identity identity_from(uint8_t first) {
    const Bytes s = seq(first, 32);
    return Identity::from_seed(std::span<const uint8_t, 32>(s.data(), 32));
}

Bytes frame_bytes(uint8_t kind, ByteView body) {
    Bytes out{1, kind, 0, 0, 0, 0};
    store_be32(out.data() + 2, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The hello frame of the fixed draws, built from its parts.
Bytes hello_frame() {
    const Secret<32> secret(std::span<const uint8_t, 32>(kHelloSecret.data(), 32));
    mlkem768::EncapsKey ek;
    mlkem768::DecapsKey dk;
    mlkem768::keygen(std::span<const uint8_t, 64>(kKeygenSeed.data(), 64), ek, dk);
    const X25519Public pub = x25519_public(secret);
    Bytes body(pub.begin(), pub.end());
    body.insert(body.end(), ek.begin(), ek.end());
    return frame_bytes(1, body);
}

// A connected pair of blocking-usable sockets: the driver under test runs on
// the io_context on this thread (so scripted draws reach it), the scripted
// peer does plain blocking I/O on the other end from a thread of its own.
struct Pair {
    asio::io_context ioc;
    tcp::socket accepted{ioc}, connected{ioc};
    Pair() {
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        connected.connect(acceptor.local_endpoint());
        accepted = acceptor.accept();
    }
};

Bytes read_exact(tcp::socket& s, size_t n) {
    Bytes b(n);
    asio::read(s, asio::buffer(b));
    return b;
}

void write_all(tcp::socket& s, ByteView b) { asio::write(s, asio::buffer(b.data(), b.size())); }

std::string sha_hex(ByteView b) { return to_hex(sha256(b)); }

// The connecting side: answers the fixed hello, speaks first, takes the
// initiator's reply through a DH step and sends a small file.
TEST(ChatWireTest, ResponderSendsTheExpectedBytes) {
    Pair p;
    const Identity responder = identity_from(0x50);
    ScriptedRandom rng({kEphemeralSecret, kMessageSeed, kResponderRatchet1, kResponderRatchet2});

    std::promise<std::vector<Bytes>> seen;
    std::thread peer([&] {
        std::vector<Bytes> got;
        try {
            write_all(p.accepted, hello_frame());
            got.push_back(read_exact(p.accepted, 6 + 1216));
            write_all(p.accepted, hex(kConfirmFrame));
            got.push_back(read_exact(p.accepted, hex(kOpeningFrame).size()));
            got.push_back(read_exact(p.accepted, hex(kHiFrame).size()));
            write_all(p.accepted, hex(kHelloBackFrame));
            got.push_back(read_exact(p.accepted, hex(kFileStartFrame).size()));
            got.push_back(read_exact(p.accepted, hex(kFileChunkFrame).size()));
            got.push_back(read_exact(p.accepted, hex(kFileEndFrame).size()));
        } catch (...) {
        }
        seen.set_value(std::move(got));
    });

    std::optional<Bytes> back;
    Bytes root;
    auto run = [&]() -> asio::awaitable<void> {
        EstablishedSession s = co_await run_responder_handshake(p.connected, responder, std::string(kDirectBannerSuffix));
        EXPECT_EQ(s.peer_identity, identity_from(0x10).public_key());
        root = Bytes(s.pairwise_root.span().begin(), s.pairwise_root.span().end());
        ChatSession chat(std::move(p.connected), std::move(s.ratchet), std::nullopt);
        co_await send_chat_message(chat, {});
        co_await send_chat_message(chat, text_plaintext("hi"));
        Frame f = co_await read_frame(chat.connection());
        auto message = parse_chat_ciphertext(f.body);
        if (message) back = chat.decrypt(*message);
        co_await send_chat_message(chat, file_start_plaintext("e.txt", 3));
        const Bytes chunk{kInnerFileChunk, 'a', 'b', 'c'};
        co_await send_chat_message(chat, chunk);
        const Bytes end{kInnerFileEnd};
        co_await send_chat_message(chat, end);
    };
    auto done = asio::co_spawn(p.ioc, run(), asio::use_future);
    p.ioc.run();
    // A driver that stopped early leaves its end here: closing it ends the
    // peer's wait.
    boost::system::error_code ignored;
    p.connected.close(ignored);
    peer.join();
    done.get();

    const std::vector<Bytes> got = seen.get_future().get();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(sha_hex(got[0]), kReplyFrameSha256);
    EXPECT_EQ(to_hex(root), kPairwiseRoot);
    EXPECT_EQ(to_hex(got[1]), kOpeningFrame);
    EXPECT_EQ(to_hex(got[2]), kHiFrame);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text_plaintext("hello back"));
    EXPECT_EQ(to_hex(got[3]), kFileStartFrame);
    EXPECT_EQ(to_hex(got[4]), kFileChunkFrame);
    EXPECT_EQ(to_hex(got[5]), kFileEndFrame);
}

// The accepting side: sends the hello, takes the fixed reply, confirms,
// receives the opening message and "hi", then answers after its DH step.
TEST(ChatWireTest, InitiatorSendsTheExpectedBytes) {
    // The reply is the fixture frame (checked against its digest), built
    // here without drawing from the scripted source of the driver.
    Bytes reply;
    {
        ScriptedRandom rng({kEphemeralSecret, kMessageSeed});
        auto hello = hybrid_public_key_from_bytes(ByteView(hello_frame()).subspan(6));
        ASSERT_TRUE(hello);
        reply = frame_bytes(5, handshake_reply_to_bytes(handshake_respond(*hello, identity_from(0x50)).reply));
    }
    ASSERT_EQ(sha_hex(reply), kReplyFrameSha256);

    Pair p;
    const Identity initiator = identity_from(0x10);
    ScriptedRandom rng({kHelloSecret, kKeygenSeed, kInitiatorRatchet});

    std::promise<std::vector<Bytes>> seen;
    std::thread peer([&] {
        std::vector<Bytes> got;
        try {
            got.push_back(read_exact(p.connected, 6 + 1216));
            write_all(p.connected, reply);
            got.push_back(read_exact(p.connected, 6 + 96));
            write_all(p.connected, hex(kOpeningFrame));
            write_all(p.connected, hex(kHiFrame));
            got.push_back(read_exact(p.connected, hex(kHelloBackFrame).size()));
        } catch (...) {
        }
        seen.set_value(std::move(got));
    });

    std::vector<Bytes> plaintexts;
    Bytes root;
    auto run = [&]() -> asio::awaitable<void> {
        EstablishedSession s = co_await run_initiator_handshake(p.accepted, initiator, std::string(kDirectBannerSuffix));
        EXPECT_EQ(s.peer_identity, identity_from(0x50).public_key());
        root = Bytes(s.pairwise_root.span().begin(), s.pairwise_root.span().end());
        ChatSession chat(std::move(p.accepted), std::move(s.ratchet), std::nullopt);
        EXPECT_FALSE(chat.can_send());
        for (int i = 0; i < 2; ++i) {
            Frame f = co_await read_frame(chat.connection());
            auto message = parse_chat_ciphertext(f.body);
            auto pt = message ? chat.decrypt(*message) : std::nullopt;
            plaintexts.push_back(pt.value_or(Bytes{0xff}));
        }
        // Without a sending chain the ratchet would end the process.
        EXPECT_TRUE(chat.can_send());
        if (chat.can_send()) co_await send_chat_message(chat, text_plaintext("hello back"));
    };
    auto done = asio::co_spawn(p.ioc, run(), asio::use_future);
    p.ioc.run();
    boost::system::error_code ignored;
    p.accepted.close(ignored);
    peer.join();
    done.get();

    const std::vector<Bytes> got = seen.get_future().get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(sha_hex(got[0]), kHelloFrameSha256);
    EXPECT_EQ(to_hex(got[1]), kConfirmFrame);
    EXPECT_EQ(to_hex(root), kPairwiseRoot);
    ASSERT_EQ(plaintexts.size(), 2u);
    EXPECT_EQ(plaintexts[0], Bytes{});
    EXPECT_EQ(plaintexts[1], text_plaintext("hi"));
    EXPECT_EQ(to_hex(got[2]), kHelloBackFrame);
}

// What both sides print in their banners for this exchange.
TEST(ChatWireTest, SharedSecretRootAndSafetyEmoji) {
    const Bytes shared = hex(kSharedSecret);
    const Secret<32> root = pairwise_root(std::span<const uint8_t, 32>(shared.data(), 32));
    EXPECT_EQ(to_hex(root.span()), kPairwiseRoot);
    EXPECT_EQ(safety_emoji(root.span()), kSafetyEmoji);
    EXPECT_EQ(fingerprint_groups(identity_from(0x50).public_key()), "3f77 08d5 f5cc 2bc6");
    EXPECT_EQ(fingerprint_groups(identity_from(0x10).public_key()), "7776 e870 b933 54f2");
}

}  // namespace
}  // namespace velmora
