// Handshake drivers, the shared parts of a chat session, the sender and the
// handling of inner messages (texts and received files).
#include "chat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/use_awaitable.hpp>

#include "contacts.hpp"
#include "derive.hpp"
#include "framing.hpp"
#include "handshake.hpp"
#include "output.hpp"
#include "pqkem.hpp"
#include "profile.hpp"
#include "stores.hpp"

namespace velmora {

// ---- Handshake drivers ----

namespace {
// Shared by both drivers: it is thrown when the peer's answer parses but does not check out, as
// opposed to the plain "malformed" errors thrown for bad frames.
constexpr std::string_view kMitmMessage = "peer identity verification FAILED — aborting (possible MITM)";
}  // namespace

void print_session_banner(std::string_view suffix, Key32 pairwise_root, Key32 peer_identity) {
    // A single out_line call, so output from another task cannot land between the three lines;
    // both sides derive the pairwise root alike, so matching emoji mean matching secrets.
    out_line("post-quantum session established ✓ (X25519 + ML-KEM-768" + std::string(suffix) + ")\n" +
             "verified peer identity: " + fingerprint_groups(peer_identity) + "\n" +
             "safety check (compare with your peer out-of-band): " + safety_emoji(pairwise_root));
}

// Three frames in a fixed order: Hello out, AuthReply in, Confirm out; any other kind or size
// throws, and closing the connection is left to the caller.
asio::awaitable<EstablishedSession> run_initiator_handshake(tcp::socket& connection, const Identity& identity,
                                                            std::string suffix) {
    // The pair wipes its secrets when it dies, on every error path too.
    auto [pair, hello] = hybrid_keypair();
    co_await write_frame(connection, static_cast<uint8_t>(FrameKind::Hello), hybrid_public_key_to_bytes(hello));

    Frame frame = co_await read_frame(connection);
    if (frame.kind != static_cast<uint8_t>(FrameKind::AuthReply)) throw Error("expected an authenticated reply");
    // The size is checked before parsing, so a body of any other length is refused without being
    // decoded.
    if (frame.body.size() != kHandshakeReplySize) throw Error("malformed auth reply");
    std::optional<HandshakeReply> reply = handshake_reply_from_bytes(frame.body);
    if (!reply) throw Error("malformed auth reply");

    // Consumes the key pair; absent when the reply does not verify, which is reported as a failed
    // identity check rather than a malformed frame.
    std::optional<InitiatorHandshake> done = handshake_finish(std::move(pair), *reply, identity);
    if (!done) throw Error(std::string(kMitmMessage));

    // This side's identity and signature go out before anything is printed, so a failed write
    // leaves no banner behind.
    co_await write_frame(connection, static_cast<uint8_t>(FrameKind::Confirm),
                         handshake_confirm_to_bytes({done->own_identity, done->confirm_signature}));
    EstablishedSession session;
    session.peer_identity = done->peer_identity;
    session.pairwise_root = pairwise_root(done->shared_secret.span());
    print_session_banner(suffix, session.pairwise_root.span(), done->peer_identity);
    // The receiving half keeps this side's own X25519 key from the hello, so it gets a sending
    // chain only from the peer's first message.
    session.ratchet =
        ratchet_init_receiver(done->shared_secret.span(), done->own_x25519_secret.span(), done->own_x25519_public);
    co_return session;  // `done` wipes the shared secret and the X25519 secret
}

asio::awaitable<EstablishedSession> run_responder_handshake(tcp::socket& connection, const Identity& identity,
                                                            std::string suffix) {
    // Mirror of the initiator: Hello in, AuthReply out, Confirm in; the peer's identity is known
    // only once the confirm has been checked.
    Frame frame = co_await read_frame(connection);
    if (frame.kind != static_cast<uint8_t>(FrameKind::Hello)) throw Error("expected a handshake hello");
    if (frame.body.size() != kHandshakeHelloSize) throw Error("malformed hello");
    std::optional<HybridPublicKey> hello = hybrid_public_key_from_bytes(frame.body);
    if (!hello) throw Error("malformed hello");

    // Yields the reply, the shared secret and the transcript the confirm is later checked against.
    ResponderHandshake respond = handshake_respond(*hello, identity);
    co_await write_frame(connection, static_cast<uint8_t>(FrameKind::AuthReply),
                         handshake_reply_to_bytes(respond.reply));

    frame = co_await read_frame(connection);
    if (frame.kind != static_cast<uint8_t>(FrameKind::Confirm)) throw Error("expected a responder confirm");
    if (frame.body.size() != kHandshakeConfirmSize) throw Error("malformed confirm");
    std::optional<HandshakeConfirm> confirm = handshake_confirm_from_bytes(frame.body);
    // A confirm of the right size that fails to parse gets the same MITM error as one that fails
    // verification.
    if (!confirm || !handshake_verify_confirm(*confirm, respond.transcript)) throw Error(std::string(kMitmMessage));

    EstablishedSession session;
    session.peer_identity = confirm->identity;
    session.pairwise_root = pairwise_root(respond.shared_secret.span());
    print_session_banner(suffix, session.pairwise_root.span(), confirm->identity);
    // Keyed to the X25519 public key the hello carried, so this side can send at once.
    session.ratchet = ratchet_init_sender(respond.shared_secret.span(), hello->x25519_public);
    co_return session;  // `respond` wipes the shared secret
}

// ---- Session parts ----

void ChatHistory::append(bool from_peer, std::string_view text) {
    // One lock covers both the check and the append, so entries from concurrent tasks are written
    // one at a time.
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
    // Read under the lock that encrypt and decrypt hold while they change the ratchet.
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
        // Runs on every exit from the write, thrown or cancelled included, so the token is handed
        // back.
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
    // The receiver reads the length with load_be32 at offset 1 and the size with load_be64 at
    // offset 5 plus the name length.
    w.u8(kInnerFileStart).u32(static_cast<uint32_t>(name.size())).bytes(name).u64(size);
    return w.take();
}

Bytes chat_ciphertext_bytes(const RatchetMessage& message) {
    ByteWriter w(kRatchetHeaderSize + message.ciphertext.size());
    // The same layout that parse_chat_ciphertext splits again at kRatchetHeaderSize.
    w.bytes(ratchet_header_bytes(message.header)).bytes(message.ciphertext);
    return w.take();
}

std::optional<RatchetMessage> parse_chat_ciphertext(ByteView body) {
    if (body.size() < kRatchetHeaderSize) return std::nullopt;
    std::optional<RatchetHeader> header = parse_ratchet_header(body.first(kRatchetHeaderSize));
    if (!header) return std::nullopt;
    ByteView rest = body.subspan(kRatchetHeaderSize);
    return RatchetMessage{*header, Bytes(rest.begin(), rest.end())};
}

asio::awaitable<void> send_chat_message(ChatSession& session, ByteView plaintext) {
    // Checked before encrypting, so a refused message uses up no message key.
    const uint64_t body_size = uint64_t{kRatchetHeaderSize} + plaintext.size() + kAeadTagSize;
    if (body_size > kMaxFrameBody) throw Error("frame too large", ErrorKind::InvalidInput);
    Bytes body = chat_ciphertext_bytes(session.encrypt(plaintext));
    co_await session.write_frame_exclusive(static_cast<uint8_t>(FrameKind::ChatMessage), body);
}

// ---- Inner messages ----

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : name(std::move(other.name)),
      saved_path(std::move(other.saved_path)),
      declared(other.declared),
      received(other.received),
      excess(other.excess),
      fd(other.fd) {
    // The moved-from object no longer owns the descriptor, so its destructor leaves it open.
    other.fd = -1;
}

IncomingFile& IncomingFile::operator=(IncomingFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first; the self-check keeps a self-move from
        // closing the descriptor it would keep.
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
        // ASCII bytes map one to one, for example "a b/c" becomes "a_b_c", so no '/' survives.
        if (c < 0x80) {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_';
            out.push_back(keep ? static_cast<char>(c) : '_');
        } else if (c >= 0xC0) {
            out.push_back('_');  // one per character: continuation bytes add nothing
        }
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escaped = [](std::string& out, unsigned cp) {
        out += "\\u{";
        if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
        out.push_back(kHex[cp & 0xF]);
        out.push_back('}');
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            escaped(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escaped(out, static_cast<unsigned char>(text[i + 1]));  // C1: U+0080..U+009F
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

Error cant_read_error(std::string_view path, const std::exception& error) {
    return Error("can't read '" + std::string(path) + "': " + error.what());
}

namespace {

void start_incoming_file(ByteView plaintext, std::optional<IncomingFile>& pending) {
    // Five bytes hold the type byte and the u32 name length; shorter messages are ignored without
    // output.
    if (plaintext.size() < 5) return;
    const uint32_t name_len = load_be32(plaintext.data() + 1);
    // Compared in 64 bits so a huge name_len cannot wrap; the u64 size must fit too, so a 5-byte
    // name needs at least 18 bytes.
    if (static_cast<uint64_t>(plaintext.size()) < kFileStartFixedSize + uint64_t{name_len}) return;
    // Bytes after the size field are ignored.
    IncomingFile file;
    file.name = to_valid_utf8(plaintext.subspan(5, name_len));
    file.declared = load_be64(plaintext.data() + 5 + name_len);
    // Built from the sanitised name, so the path has no '/' and stays in the working directory;
    // the name as sent is only shown, escaped.
    file.saved_path = std::string(kReceivedFilePrefix) + sanitise_file_name(file.name);

    // Never through a symbolic link planted under the name, and never
    // blocking on a FIFO; only a regular file is written.
    file.fd = ::open(file.saved_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                     0666);
    if (file.fd < 0) {
        out_line("[cannot save incoming file: " + std::string(os_error(errno).what()) + "]");
        return;
    }
    struct stat st{};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out_line("[cannot save incoming file: not a regular file]");
        return;  // `file` closes its descriptor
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
    // Moved out and reset first, so the descriptor closes when this returns and later chunks find
    // no pending file.
    IncomingFile file = std::move(*pending);
    pending.reset();
    // Flags a short transfer, or one that sent more than it announced, although at most the
    // declared bytes were written.
    const bool mismatch = file.excess || file.received != file.declared;
    out_line("✓ received file '" + escape_controls(file.name) + "' (" + std::to_string(file.received) + " bytes)" +
             (mismatch ? " [SIZE MISMATCH]" : "") + " -> " + file.saved_path);
}

}  // namespace

void handle_inner_message(ByteView plaintext, ChatHistory& history, std::optional<IncomingFile>& pending) {
    if (plaintext.empty()) return;
    // Unknown types, and chunks or ends that arrive with no pending file, are dropped without a
    // word.
    switch (plaintext[0]) {
        case kInnerText: {
            const std::string text = to_valid_utf8(plaintext.subspan(1));
            out_line("peer> " + escape_controls(text));
            // The text is stored unescaped; escaping applies only to what the terminal shows.
            history.append(true, text);
            break;
        }
        case kInnerFileStart:
            start_incoming_file(plaintext, pending);
            break;
        case kInnerFileChunk:
            if (pending) write_chunk(plaintext.subspan(1), *pending);
            break;
        case kInnerFileEnd:
            if (pending) finish_incoming_file(pending);
            break;
        default:
            break;
    }
}

}  // namespace velmora
