// The console chat: the receive task, the console loop with its commands, and
// sending a file from disk.
#include "chat/console_chat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/output.hpp"
#include "stores/stores.hpp"
#include "utf8.hpp"

namespace velmora {

Error cant_read_error(std::string_view path, const std::exception& error) {
    return Error("can't read '" + std::string(path) + "': " + error.what());
}

asio::awaitable<void> cli_receive_loop(std::shared_ptr<ChatSession> session) {
    std::optional<IncomingFile> pending;
    for (;;) {
        ChatReceipt receipt = co_await receive_chat_message(*session);
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;  // stopped by the console loop: say nothing
        switch (receipt.kind) {
            case ChatReceipt::Kind::Ended:
                pending.reset();  // closed as it stands, without a message
                out_line("\n[peer disconnected]");
                co_return;
            case ChatReceipt::Kind::Undecryptable:
                out_line("[undecryptable message dropped]");
                break;
            case ChatReceipt::Kind::Plaintext:
                handle_inner_message(receipt.plaintext, session->history(), pending);
                wipe(receipt.plaintext);
                break;
        }
    }
}

namespace {

constexpr std::string_view kChatReady =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---";
constexpr std::string_view kNotReady = "[not ready to send yet — waiting for the peer's first message]";
constexpr std::string_view kFileCommand = "/file ";

// The final component of the path when it is a normal name, else "file".
std::string file_name_for(std::string_view path) {
    std::string_view last;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") last = part;
        pos = slash + 1;
    }
    if (last.empty() || last == "..") return "file";
    return to_valid_utf8(as_bytes(last));
}

class FileSource {
public:
    ~FileSource() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Opens the file; throws the can't-read error.
    void open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(errno);
        struct stat st{};
        if (::fstat(fd_, &st) != 0) fail(errno);
        if (S_ISDIR(st.st_mode)) fail(EISDIR);
        if (S_ISREG(st.st_mode)) {
            size_ = static_cast<uint64_t>(st.st_size);
            return;
        }
        // A pipe or device has no size up front: read it whole first.
        Bytes buf(kFileChunkSize);
        for (;;) {
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(errno);
            if (n == 0) break;
            whole_.insert(whole_.end(), buf.begin(), buf.begin() + n);
        }
        size_ = whole_.size();
        buffered_ = true;
    }
    uint64_t size() const { return size_; }
    // The next chunk, at most kFileChunkSize bytes and never past the size
    // taken at the start; empty at the end (also when the file shrank).
    Bytes next_chunk() {
        const uint64_t left = size_ - offset_;
        Bytes chunk(static_cast<size_t>(std::min<uint64_t>(left, kFileChunkSize)));
        if (chunk.empty()) return chunk;
        if (buffered_) {
            std::copy_n(whole_.begin() + static_cast<ptrdiff_t>(offset_), chunk.size(), chunk.begin());
        } else {
            size_t got = 0;
            while (got < chunk.size()) {
                const ssize_t n = ::read(fd_, chunk.data() + got, chunk.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) fail(errno);
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            chunk.resize(got);
        }
        offset_ += chunk.size();
        return chunk;
    }

private:
    [[noreturn]] void fail(int err) { throw cant_read_error(path_, os_error(err)); }
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    bool buffered_ = false;
    Bytes whole_;
};

// `/file <path>`: FileStart, the chunks, FileEnd. A failure is printed and
// the chat goes on; the file is streamed from disk, never held whole.
asio::awaitable<void> send_file(ChatSession& session, std::string_view rest) {
    const std::string path(trim_white_space(rest));
    const std::string name = file_name_for(path);
    std::string failure;
    uint64_t sent = 0;
    try {
        FileSource source;
        source.open(path);
        co_await send_chat_message(session, file_start_plaintext(name, source.size()));
        for (;;) {
            Bytes chunk = source.next_chunk();
            if (chunk.empty()) break;
            ByteWriter plaintext(1 + chunk.size());
            plaintext.u8(kInnerFileChunk).bytes(chunk);
            co_await send_chat_message(session, plaintext.buffer());
            sent += chunk.size();
        }
        const uint8_t end = kInnerFileEnd;
        co_await send_chat_message(session, ByteView(&end, 1));
    } catch (const std::exception& e) {
        // Reported after the handler: C++20 allows no co_await inside one.
        failure = e.what();
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw Error("chat stopped");
    if (!failure.empty()) {
        out_line("[" + failure + "]");
        co_return;
    }
    out_line("you> [sent file '" + name + "' (" + std::to_string(sent) + " bytes)]");
}

asio::awaitable<void> handle_console_line(ChatSession& session, const ConsoleEvent& line) {
    const std::string& text = line.text;
    if (text.empty() && !line.too_long) co_return;
    if (!session.can_send()) {
        out_line(kNotReady);
        co_return;
    }
    // A line cut off at the console's cap is far beyond what a frame holds.
    if (line.too_long) throw Error("frame too large", ErrorKind::InvalidInput);
    if (text == "/help") {
        out_line("  commands:  /file <path>  — send a file     /help — this help");
        out_line("  anything else is sent as a text message. Ctrl-C to quit.");
        co_return;
    }
    if (text.starts_with(kFileCommand)) {
        co_await send_file(session, std::string_view(text).substr(kFileCommand.size()));
        co_return;
    }
    co_await send_chat_message(session, text_plaintext(text));
    session.history().append(false, text);
}

// Everything of the console loop after the receive task has started.
asio::awaitable<void> console_part(std::shared_ptr<ChatSession> session, std::optional<std::string> first_message,
                                   bool send_opening, LineSource& console) {
    if (send_opening) co_await send_chat_message(*session, {});
    if (first_message) {
        co_await send_chat_message(*session, text_plaintext(*first_message));
        out_line("you> " + *first_message);
        session->history().append(false, *first_message);
    }
    out_line(kChatReady);
    for (;;) {
        ConsoleEvent ev = co_await console.next();
        switch (ev.kind) {
            case ConsoleEvent::Kind::Cancelled:
            case ConsoleEvent::Kind::Eof:
                co_return;
            case ConsoleEvent::Kind::Error:
                throw Error(ev.text, ErrorKind::Os);
            case ConsoleEvent::Kind::BadLine:
                throw Error("stream did not contain valid UTF-8", ErrorKind::InvalidData);
            case ConsoleEvent::Kind::Line:
                co_await handle_console_line(*session, ev);
                break;
        }
    }
}

void replay_history(const History& history) {
    if (history.entries.empty()) return;
    out_line("--- " + std::to_string(history.entries.size()) + " earlier message(s) with this contact ---");
    for (const auto& e : history.entries)
        out_line(std::string("  [history] ") + (e.from_peer ? "peer" : "you") + "> " + escape_controls(e.text));
    out_line("--- end of history ---");
}

}  // namespace

asio::awaitable<void> cli_chat_loop(tcp::socket connection, RatchetState ratchet,
                                    std::optional<std::string> contact_name,
                                    std::optional<std::string> first_message, bool send_opening,
                                    LineSource& console) {
    std::optional<History> history;
    if (contact_name) {
        const std::string path = history_path(*contact_name);
        try {
            history = load_history(path);
            replay_history(*history);
        } catch (const std::exception& e) {
            // The chat goes on; every append re-reads the file and reports
            // its own failure, so nothing is written over it.
            err_line("[history not loaded: " + error_chain_text(e) + "]");
            history = History{path, {}};
        }
    }
    auto session = std::make_shared<ChatSession>(std::move(connection), std::move(ratchet), std::move(history));
    // The peer leaving, or input ending or failing, ends the chat.
    co_await run_chat_tasks(session, cli_receive_loop(session),
                            console_part(session, std::move(first_message), send_opening, console));
}

asio::awaitable<void> cli_chat_loop(tcp::socket connection, RatchetState ratchet,
                                    std::optional<std::string> contact_name,
                                    std::optional<std::string> first_message, bool send_opening) {
    co_await cli_chat_loop(std::move(connection), std::move(ratchet), std::move(contact_name),
                           std::move(first_message), send_opening, console_input());
}

}  // namespace velmora
