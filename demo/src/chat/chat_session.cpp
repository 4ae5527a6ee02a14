// The shared parts of a chat session, the sender and the handling of inner
// messages (texts and received files).
#include "chat/chat_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/framing.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "stores/stores.hpp"
#include "utf8.hpp"

namespace velmora {

// ---- Session parts ----

void ChatHistory::append(bool from_peer, std::string_view text) {
    // One lock covers the check and the append, so concurrent entries are written one at a time.
    std::lock_guard lock(mutex_);
    if (!history_) return;
    try {
        history_append(*history_, from_peer, text);
    } catch (const std::exception& e) {
        err_line("[history not saved: " + error_chain_text(e) + "]");
    }
}

ChatSession::ChatSession(tcp::socket connection, RatchetState ratchet, std::optional<History> history)
    : connection_(std::move(connection)),
      ratchet_(std::move(ratchet)),
      history_(std::move(history)),
      write_turn_(connection_.get_executor(), 1) {}

bool ChatSession::can_send() {
    std::lock_guard lock(ratchet_mutex_);
    return ratchet_.sending_chain_key.has_value();
}

RatchetMessage ChatSession::encrypt(ByteView plaintext) {
    std::lock_guard lock(ratchet_mutex_);
    return ratchet_encrypt(ratchet_, plaintext, as_bytes(kChatAssociatedData));
}

std::optional<Bytes> ChatSession::decrypt(const RatchetMessage& message) {
    std::lock_guard lock(ratchet_mutex_);
    return ratchet_decrypt(ratchet_, message, as_bytes(kChatAssociatedData));
}

asio::awaitable<void> ChatSession::write_frame_exclusive(uint8_t kind, ByteView body) {
    // Sending the token waits while another sender holds it.
    co_await write_turn_.async_send(boost::system::error_code{}, asio::use_awaitable);
    struct Release {
        ChatSession* self;
        // Hands the token back on every exit from the write, thrown or cancelled, so the next
        // sender can go on.
        ~Release() { self->write_turn_.try_receive([](boost::system::error_code) {}); }
    } release{this};
    co_await write_frame(connection_, kind, body);
}

Bytes text_plaintext(std::string_view text) {
    ByteWriter w(1 + text.size());
    w.u8(kInnerText).bytes(text);
    return w.take();
}

Bytes file_start_plaintext(std::string_view name, uint64_t size) {
    ByteWriter w(kFileStartFixedSize + name.size());
    // Writes the u32 length, then the name, which is the layout start_incoming_file reads back
    // with u32_prefixed.
    w.u8(kInnerFileStart).u32_prefixed(as_bytes(name)).u64(size);
    return w.take();
}

Bytes chat_ciphertext_bytes(const RatchetMessage& message) {
    ByteWriter w(kRatchetHeaderSize + message.ciphertext.size());
    w.bytes(ratchet_header_bytes(message.header)).bytes(message.ciphertext);
    return w.take();
}

std::optional<RatchetMessage> parse_chat_ciphertext(ByteView body) {
    ByteReader r(body);
    // take yields nothing for a body shorter than the header; the rest, which may be empty, is the
    // ciphertext with its tag.
    const auto header_bytes = r.take(kRatchetHeaderSize);
    if (!header_bytes) return std::nullopt;
    std::optional<RatchetHeader> header = parse_ratchet_header(*header_bytes);
    if (!header) return std::nullopt;
    const ByteView rest = r.rest();
    return RatchetMessage{*header, Bytes(rest.begin(), rest.end())};
}

asio::awaitable<void> send_chat_message(ChatSession& session, ByteView plaintext) {
    // Checked before encrypting, so a refused message uses up no message key.
    const uint64_t body_size = uint64_t{kRatchetHeaderSize} + plaintext.size() + kAeadTagSize;
    if (body_size > kMaxFrameBody) throw Error("frame too large", ErrorKind::InvalidInput);
    Bytes body = chat_ciphertext_bytes(session.encrypt(plaintext));
    co_await session.write_frame_exclusive(static_cast<uint8_t>(FrameKind::ChatMessage), body);
}

asio::awaitable<ChatReceipt> receive_chat_message(ChatSession& session) {
    for (;;) {
        Frame frame;
        try {
            // Any read failure, the end of the connection among them, ends the loop with a default
            // receipt.
            frame = co_await read_frame(session.connection());
        } catch (const std::exception&) {
            co_return ChatReceipt{};
        }
        // Frames of other kinds, and bodies too short for a header, are skipped without touching
        // the ratchet.
        if (frame.kind != static_cast<uint8_t>(FrameKind::ChatMessage)) continue;
        std::optional<RatchetMessage> message = parse_chat_ciphertext(frame.body);
        if (!message) continue;
        std::optional<Bytes> plaintext = session.decrypt(*message);
        // A chat frame that fails to decrypt is handed to the caller, not skipped.
        if (!plaintext) co_return ChatReceipt{ChatReceipt::Kind::Undecryptable, {}};
        if (plaintext->empty()) continue;  // the opening message
        co_return ChatReceipt{ChatReceipt::Kind::Plaintext, std::move(*plaintext)};
    }
}

asio::awaitable<void> run_chat_tasks(std::shared_ptr<ChatSession> session, asio::awaitable<void> receiving,
                                     asio::awaitable<void> sending) {
    // Receiving and sending run as two tasks on the connection's executor; wait_for_one cancels
    // the other as soon as either one finishes.
    auto ex = session->connection().get_executor();
    auto [order, receive_error, send_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(receiving), asio::deferred),
                                                         asio::co_spawn(ex, std::move(sending), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)receive_error;
    boost::system::error_code ignored;
    // Reached once both tasks have ended; any error from close is ignored.
    session->connection().close(ignored);
    // Only a sending task that finished first has its exception rethrown. A receive error, or a
    // send error after the receiver ended first, is dropped.
    if (order[0] == 1 && send_error) std::rethrow_exception(send_error);
}

// ---- Inner messages ----

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : name(std::move(other.name)),
      saved_path(std::move(other.saved_path)),
      declared(other.declared),
      received(other.received),
      excess(other.excess),
      fd(other.fd) {
    // The moved-from object gives up the descriptor, so its destructor leaves it open.
    other.fd = -1;
}

IncomingFile& IncomingFile::operator=(IncomingFile&& other) noexcept {
    if (this != &other) {
        // Closes the held descriptor first; the self-check keeps a self-move from closing the one
        // it keeps.
        if (fd >= 0) ::close(fd);
        name = std::move(other.name);
        saved_path = std::move(other.saved_path);
        declared = other.declared;
        received = other.received;
        excess = other.excess;
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

IncomingFile::~IncomingFile() {
    if (fd >= 0) ::close(fd);
}

std::string sanitise_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x80) {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_';
            out.push_back(keep ? static_cast<char>(c) : '_');
        } else if (c >= 0xC0) {
            // One '_' per lead byte, so "é.txt" (C3 A9) becomes "_.txt"; bytes 0x80..0xBF are
            // dropped.
            out.push_back('_');  // one per character: continuation bytes add nothing
        }
    }
    return out;
}

std::string received_file_name(std::string_view sanitised, unsigned number, size_t max_bytes) {
    const size_t dot = sanitised.rfind('.');
    // An extension needs a dot that is neither first nor last: ".profile" and "notes." have none,
    // and "a.tar.gz" has ".gz".
    const bool has_extension = dot != std::string_view::npos && dot > 0 && dot + 1 < sanitised.size();
    const std::string_view stem = has_extension ? sanitised.substr(0, dot) : sanitised;
    const std::string_view extension = has_extension ? sanitised.substr(dot) : std::string_view{};
    // Number 1 gets no suffix; later numbers go between the stem and the extension.
    const std::string suffix = number > 1 ? " (" + std::to_string(number) + ")" : "";
    const size_t fixed = kReceivedFilePrefix.size() + suffix.size();
    // room is what the stem and extension may use. For example, with a five-byte prefix, max_bytes
    // 20 and number 2, fixed is 9 and room is 11, so "holidaypictures.jpeg" becomes the prefix
    // plus "holida (2).jpeg", 20 bytes in all.
    const size_t room = max_bytes > fixed ? max_bytes - fixed : 0;

    std::string name(kReceivedFilePrefix);
    if (stem.size() + extension.size() <= room) {
        name.append(stem).append(suffix).append(extension);
    } else if (extension.size() < room) {
        name.append(stem.substr(0, room - extension.size())).append(suffix).append(extension);
    } else {
        // No extension worth the name: the name's start is kept.
        name.append(sanitised.substr(0, room)).append(suffix);
    }
    return name;
}

namespace {

// Creates a received file under the first of its names that is free, only
// ever as a new file: never over another file, and never through a link or
// into a FIFO planted under the name. The descriptor and the name, or -1
// with errno set.
int create_received_file(std::string_view sanitised, std::string& path) {
    // Starts at the cap and only ever shrinks.
    size_t max_bytes = kMaxSavedNameBytes;
    for (unsigned number = 1; number <= kMaxSavedNameNumber;) {
        path = received_file_name(sanitised, number, max_bytes);
        // With O_CREAT, O_EXCL fails on any existing entry, a link or FIFO included, so nothing
        // already there is opened; the umask narrows 0600.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno == EEXIST) {
            // The name is taken, so the next number is tried; any shortening already found is
            // kept.
            ++number;
            continue;
        }
        // A file system that takes shorter names than most: shorter still,
        // as long as the name can get shorter.
        if (errno == ENAMETOOLONG && received_file_name(sanitised, number, path.size() - 1).size() < path.size()) {
            max_bytes = path.size() - 1;
            continue;
        }
        return -1;
    }
    // Every number up to kMaxSavedNameNumber is taken.
    errno = EEXIST;
    return -1;
}

// `body` is the FileStart message after its type byte.
void start_incoming_file(ByteView body, std::optional<IncomingFile>& pending) {
    ByteReader r(body);
    // Each read is absent when the body is too short: first the u32-length-prefixed name, then the
    // u64 size.
    const auto name = r.u32_prefixed();
    const auto declared = r.u64();
    if (!name || !declared) return;
    // Bytes after the size field are ignored.
    IncomingFile file;
    file.name = to_valid_utf8(*name);
    file.declared = *declared;
    // Readable by this user alone, like every file of the profile.
    file.fd = create_received_file(sanitise_file_name(file.name), file.saved_path);
    if (file.fd < 0) {
        // errno is EEXIST when every numbered name is taken.
        out_line("[cannot save incoming file: " + std::string(os_error(errno).what()) + "]");
        return;
    }
    out_line("[receiving file '" + escape_controls(file.name) + "' (" + std::to_string(file.declared) +
             " bytes) -> " + file.saved_path + "]");
    pending = std::move(file);  // a transfer still pending is closed as it stands
}

void write_chunk(ByteView data, IncomingFile& file) {
    // Never beyond the declared size: a peer cannot fill the disk past what
    // the user saw announced.
    const uint64_t room = file.declared - file.received;
    if (data.size() > room) {
        file.excess = true;
        data = data.first(static_cast<size_t>(room));
    }
    if (!write_all_fd(file.fd, data)) return;  // the chunk is dropped and not counted
    file.received += data.size();
}

void finish_incoming_file(std::optional<IncomingFile>& pending) {
    // Moved out and reset first, so the descriptor closes on return and later chunks find no
    // pending file.
    IncomingFile file = std::move(*pending);
    pending.reset();
    const bool mismatch = file.excess || file.received != file.declared;
    out_line("✓ received file '" + escape_controls(file.name) + "' (" + std::to_string(file.received) + " bytes)" +
             (mismatch ? " [SIZE MISMATCH]" : "") + " -> " + file.saved_path);
}

}  // namespace

void handle_inner_message(ByteView plaintext, ChatHistory& history, std::optional<IncomingFile>& pending) {
    ByteReader r(plaintext);
    // An empty plaintext yields no type and is ignored; body excludes the type byte, so FileStart
    // parsing begins at the name length.
    const auto type = r.u8();
    if (!type) return;
    const ByteView body = r.rest();
    switch (*type) {
        case kInnerText: {
            const std::string text = to_valid_utf8(body);
            out_line("peer> " + escape_controls(text));
            // Stored unescaped; escaping applies only to the terminal.
            history.append(true, text);
            break;
        }
        case kInnerFileStart:
            start_incoming_file(body, pending);
            break;
        case kInnerFileChunk:
            if (pending) write_chunk(body, *pending);
            break;
        case kInnerFileEnd:
            if (pending) finish_incoming_file(pending);
            break;
        default:
            break;
    }
}

}  // namespace velmora
