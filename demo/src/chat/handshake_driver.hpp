// The two handshake drivers of a live chat over one TCP connection, and the
// session banner both sides print once the peer is verified.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bytes.hpp"
#include "identity.hpp"
#include "ratchet.hpp"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct EstablishedSession {
    PublicKey peer_identity{};
    Secret<32> pairwise_root;
    // Started from the raw hybrid shared secret, not from the pairwise root.
    RatchetState ratchet;
};

// The accepting side: sends the hello, checks the reply, sends the confirm.
// Its ratchet can send only after the peer's first message has arrived.
asio::awaitable<EstablishedSession> run_initiator_handshake(tcp::socket& connection, const Identity& identity,
                                                            std::string suffix);
// The connecting side: answers the hello, checks the confirm. Can send at once.
asio::awaitable<EstablishedSession> run_responder_handshake(tcp::socket& connection, const Identity& identity,
                                                            std::string suffix);

// Three lines, written at once: the session line with the suffix, the peer's
// fingerprint and the safety emoji of the pairwise root.
void print_session_banner(std::string_view suffix, Key32 pairwise_root, Key32 peer_identity);

}  // namespace velmora
