// The live chat over one TCP connection: the two handshake drivers and the
// session banner, then the ratchet-encrypted chat with its inner messages
// (text and files), the receive task and the console loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bytes.hpp"
#include "console.hpp"
#include "error.hpp"
#include "identity.hpp"
#include "message_log.hpp"
#include "ratchet.hpp"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Banner suffix of the direct commands.
inline constexpr std::string_view kDirectBannerSuffix = " — direct (fast, NOT anonymous)";
// Associated data of every chat message (the ratchet appends its header).
inline constexpr std::string_view kChatAssociatedData = "velmora/chat";
// Bytes of a file per chunk message.
inline constexpr size_t kFileChunkSize = 8192;
// Type byte of an inner message, the first byte of a chat plaintext.
inline constexpr uint8_t kInnerText = 0x00;
inline constexpr uint8_t kInnerFileStart = 0x01;
inline constexpr uint8_t kInnerFileChunk = 0x02;
inline constexpr uint8_t kInnerFileEnd = 0x03;
// Type byte, u32 name length, u64 size: the FileStart bytes besides the name.
inline constexpr size_t kFileStartFixedSize = 1 + 4 + 8;
// What a received file's name is saved under: this prefix, then the
// sanitised name, in the working directory.
inline constexpr std::string_view kReceivedFilePrefix = "recv-";

// ---- Handshake drivers ----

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

// ---- Chat session ----

// The contact's history, when the session keeps one, under its own mutex.
class ChatHistory {
public:
    ChatHistory() = default;
    explicit ChatHistory(std::optional<History> history) : history_(std::move(history)) {}
    // Appends one entry (nothing without a history). A peer's text is stored
    // as received, except that it can never read as a media marker. An
    // append that fails is reported on standard error; the chat goes on.
    void append(bool from_peer, std::string_view text);

private:
    std::mutex mutex_;
    std::optional<History> history_;
};

// The parts of one chat that its tasks share. Every task of a session runs
// on the connection's executor, a strand of its own.
class ChatSession {
public:
    ChatSession(tcp::socket connection, RatchetState ratchet, std::optional<History> history);

    tcp::socket& connection() noexcept { return connection_; }
    ChatHistory& history() noexcept { return history_; }

    // True once the ratchet has a sending chain (it never loses it again).
    bool can_send();
    // Encrypts under the ratchet's lock; the lock is released before any I/O.
    RatchetMessage encrypt(ByteView plaintext);
    // Absent when the message does not authenticate (the state is unchanged).
    std::optional<Bytes> decrypt(const RatchetMessage& message);

    // Writes one whole frame; concurrent senders take turns, so frames never
    // interleave on the wire.
    asio::awaitable<void> write_frame_exclusive(uint8_t kind, ByteView body);

private:
    tcp::socket connection_;
    std::mutex ratchet_mutex_;
    RatchetState ratchet_;
    ChatHistory history_;
    // One token: holding it is the right to write.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> write_turn_;
};

// 0x00 || text.
Bytes text_plaintext(std::string_view text);
// FileStart: 0x01 || u32 name length || name || u64 size.
Bytes file_start_plaintext(std::string_view name, uint64_t size);
// The ratchet header bytes, then the ciphertext with its tag.
Bytes chat_ciphertext_bytes(const RatchetMessage& message);
// Absent for a body shorter than the 40 header bytes.
std::optional<RatchetMessage> parse_chat_ciphertext(ByteView body);

// Encrypts one plaintext and sends it as a chat frame. Errors are the
// write's, or "frame too large" for a plaintext over the frame cap.
asio::awaitable<void> send_chat_message(ChatSession& session, ByteView plaintext);

// A file being received. The descriptor is closed when it dies.
struct IncomingFile {
    IncomingFile() = default;
    IncomingFile(IncomingFile&& other) noexcept;
    IncomingFile& operator=(IncomingFile&& other) noexcept;
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;
    ~IncomingFile();

    std::string name;        // as sent, invalid UTF-8 replaced
    std::string saved_path;  // "recv-" + sanitised name
    uint64_t declared = 0;
    uint64_t received = 0;   // bytes written
    bool excess = false;     // the peer sent more than it declared
    int fd = -1;
};

// ASCII letters, digits, '-', '.', '_' stay; any other character becomes '_'.
std::string sanitise_file_name(std::string_view name);
// Control characters (C0 but tab, DEL, C1) written as \u{..}, so text from a
// peer cannot forge lines or drive the terminal.
std::string escape_controls(std::string_view text);

// Acts on one decrypted, non-empty plaintext: prints texts, records them in
// the history, and writes files as they arrive.
void handle_inner_message(ByteView plaintext, ChatHistory& history, std::optional<IncomingFile>& pending);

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

// ---- Direct listen and connect ----

// A peer gets this long to complete the handshake before `listen` moves on.
inline constexpr int kListenHandshakeTimeoutSeconds = 30;

// Opens a TCP connection to "host:port" (resolved by the system).
asio::awaitable<tcp::socket> open_tcp_connection(const std::string& address);
asio::awaitable<void> connect_to_peer(std::string address, std::optional<std::string> message,
                                      const Identity& identity);

}  // namespace velmora
