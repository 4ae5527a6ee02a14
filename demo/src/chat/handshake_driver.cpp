// The handshake drivers: the three handshake frames over one connection, then
// the banner and the ratchet each side starts from.
#include "chat/handshake_driver.hpp"

#include "base/error.hpp"
#include "base/framing.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "derive.hpp"
#include "handshake.hpp"
#include "pqkem.hpp"

namespace velmora {

namespace {
constexpr std::string_view kMitmMessage = "peer identity verification FAILED — aborting (possible MITM)";
}  // namespace

void print_session_banner(std::string_view suffix, Key32 pairwise_root, Key32 peer_identity) {
    // The suffix lands inside the parenthesis. With the direct suffix, the first line ends
    // "ML-KEM-768 — direct (fast, NOT anonymous))".
    out_line("post-quantum session established ✓ (X25519 + ML-KEM-768" + std::string(suffix) + ")\n" +
             "verified peer identity: " + fingerprint_groups(peer_identity) + "\n" +
             "safety check (compare with your peer out-of-band): " + safety_emoji(pairwise_root));
}

// The frames go hello out, reply in, then confirm out. Each check throws before anything more is
// written, so a reply that fails never gets a confirm.
asio::awaitable<EstablishedSession> run_initiator_handshake(tcp::socket& connection, const Identity& identity,
                                                            std::string suffix) {
    // The pair wipes its secrets when it dies, on every error path too.
    auto [pair, hello] = hybrid_keypair();
    co_await write_frame(connection, static_cast<uint8_t>(FrameKind::Hello), hybrid_public_key_to_bytes(hello));

    Frame frame = co_await read_frame(connection);
    if (frame.kind != static_cast<uint8_t>(FrameKind::AuthReply)) throw Error("expected an authenticated reply");
    // The length is checked before parsing. A wrong-sized body and one that fails to parse both
    // give the same "malformed" error.
    if (frame.body.size() != kHandshakeReplySize) throw Error("malformed auth reply");
    std::optional<HandshakeReply> reply = handshake_reply_from_bytes(frame.body);
    if (!reply) throw Error("malformed auth reply");

    // The key pair is moved in and consumed here. An empty result means the reply did not verify
    // against our identity, and it is reported as the identity failure.
    std::optional<InitiatorHandshake> done = handshake_finish(std::move(pair), *reply, identity);
    if (!done) throw Error(std::string(kMitmMessage));

    // Our identity and signature go out only after the peer's reply has verified, so the responder
    // learns who we are last.
    co_await write_frame(connection, static_cast<uint8_t>(FrameKind::Confirm),
                         handshake_confirm_to_bytes({done->own_identity, done->confirm_signature}));
    EstablishedSession session;
    session.peer_identity = done->peer_identity;
    session.pairwise_root = pairwise_root(done->shared_secret.span());
    print_session_banner(suffix, session.pairwise_root.span(), done->peer_identity);
    // The receiver side starts from the X25519 half of the hybrid key pair sent in the hello. That
    // is the same key the responder seeds its sender ratchet with.
    session.ratchet =
        ratchet_init_receiver(done->shared_secret.span(), done->own_x25519_secret.span(), done->own_x25519_public);
    co_return session;  // `done` wipes the shared secret and the X25519 secret
}

asio::awaitable<EstablishedSession> run_responder_handshake(tcp::socket& connection, const Identity& identity,
                                                            std::string suffix) {
    Frame frame = co_await read_frame(connection);
    if (frame.kind != static_cast<uint8_t>(FrameKind::Hello)) throw Error("expected a handshake hello");
    if (frame.body.size() != kHandshakeHelloSize) throw Error("malformed hello");
    std::optional<HybridPublicKey> hello = hybrid_public_key_from_bytes(frame.body);
    if (!hello) throw Error("malformed hello");

    // The transcript kept from this reply is what the initiator's confirm signature must match.
    ResponderHandshake respond = handshake_respond(*hello, identity);
    co_await write_frame(connection, static_cast<uint8_t>(FrameKind::AuthReply),
                         handshake_reply_to_bytes(respond.reply));

    frame = co_await read_frame(connection);
    if (frame.kind != static_cast<uint8_t>(FrameKind::Confirm)) throw Error("expected a responder confirm");
    if (frame.body.size() != kHandshakeConfirmSize) throw Error("malformed confirm");
    std::optional<HandshakeConfirm> confirm = handshake_confirm_from_bytes(frame.body);
    // A confirm that does not parse and one whose signature fails on the transcript both abort
    // with the identity error. The peer identity is taken only from a confirm that verified.
    if (!confirm || !handshake_verify_confirm(*confirm, respond.transcript)) throw Error(std::string(kMitmMessage));

    EstablishedSession session;
    session.peer_identity = confirm->identity;
    session.pairwise_root = pairwise_root(respond.shared_secret.span());
    print_session_banner(suffix, session.pairwise_root.span(), confirm->identity);
    // This is seeded with the initiator's hello X25519 public key, so this side can send first.
    session.ratchet = ratchet_init_sender(respond.shared_secret.span(), hello->x25519_public);
    co_return session;  // `respond` wipes the shared secret
}

}  // namespace velmora
