// One ratchet-encrypted chat over one TCP connection: the parts its tasks
// share, the inner messages (text and files) and their handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "bytes.hpp"
#include "message_log.hpp"
#include "ratchet.hpp"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
// The longest file name (one path component) Linux file systems take.
inline constexpr size_t kMaxSavedNameBytes = 255;
// A received file never replaces another: when its name is taken it gets a
// number, " (2)" up to this one; past it the file is not saved.
inline constexpr unsigned kMaxSavedNameNumber = 999;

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
[[nodiscard]] std::optional<RatchetMessage> parse_chat_ciphertext(ByteView body);

// Encrypts one plaintext and sends it as a chat frame. Errors are the
// write's, or "frame too large" for a plaintext over the frame cap.
asio::awaitable<void> send_chat_message(ChatSession& session, ByteView plaintext);

// What the receiving side of a chat takes in next.
struct ChatReceipt {
    enum class Kind : uint8_t { Ended, Undecryptable, Plaintext };
    Kind kind = Kind::Ended;
    Bytes plaintext;  // Plaintext only, never empty; the caller wipes it
};

// Reads frames until one that concerns the chat: frames of other kinds,
// bodies too short for a ratchet header and the empty opening message pass
// by without a word. Ended: the connection failed or closed (or the task was
// cancelled).
asio::awaitable<ChatReceipt> receive_chat_message(ChatSession& session);

// Use as is_cancelled(co_await asio::this_coro::cancellation_state): reading
// the state never throws, unlike any other co_await once cancelled.
inline bool is_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Runs a chat's receive task beside its sending side (the console, or the
// page) on the connection's executor. Whichever ends first stops the other;
// both have ended, and the connection is closed, before this returns, so no
// task of the chat outlives it. The sending side's error is rethrown when it
// ended first; after the peer left, whatever it was doing is moot.
asio::awaitable<void> run_chat_tasks(std::shared_ptr<ChatSession> session, asio::awaitable<void> receiving,
                                     asio::awaitable<void> sending);

// A file being received. The descriptor is closed when it dies.
struct IncomingFile {
    IncomingFile() = default;
    IncomingFile(IncomingFile&& other) noexcept;
    IncomingFile& operator=(IncomingFile&& other) noexcept;
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;
    ~IncomingFile();

    std::string name;        // as sent, invalid UTF-8 replaced
    std::string saved_path;  // the file created: see received_file_name
    uint64_t declared = 0;
    uint64_t received = 0;   // bytes written
    bool excess = false;     // the peer sent more than it declared
    int fd = -1;
};

// ASCII letters, digits, '-', '.', '_' stay; any other character becomes '_'.
std::string sanitise_file_name(std::string_view name);

// The number-th name tried for a received file whose sanitised name is
// `sanitised`: "recv-" and that name, with " (number)" before its extension
// from the second on ("recv-report (2).pdf"). The extension is what follows
// the last '.', unless that dot begins or ends the name (".profile" and
// "notes." have none). A name longer than max_bytes is shortened before its
// extension; an extension too long to keep whole is cut like the rest.
std::string received_file_name(std::string_view sanitised, unsigned number, size_t max_bytes = kMaxSavedNameBytes);

// Acts on one decrypted, non-empty plaintext: prints texts, records them in
// the history, and writes files as they arrive.
void handle_inner_message(ByteView plaintext, ChatHistory& history, std::optional<IncomingFile>& pending);

}  // namespace velmora
