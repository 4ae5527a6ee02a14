// Keyboard input of the live chat. One reader thread per process does
// blocking reads of standard input, cuts them into lines, checks that each is
// UTF-8 and queues them; sessions take the lines one at a time from their own
// executor. Standard input stays in blocking mode: switching it to
// non-blocking would also switch the user's terminal (and breaks `< file`).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

// Lines waiting for a session before the reader thread stops reading.
inline constexpr size_t kConsoleQueueLines = 64;
// A line is cut off here; such a line can never fit in a frame anyway, and
// the cut keeps `connect < /dev/zero` from eating all memory.
inline constexpr size_t kMaxConsoleLine = 1 << 20;
// Size of one read of standard input.
inline constexpr size_t kConsoleReadSize = 8192;

struct ConsoleEvent {
    enum class Kind {
        Line,       // `text` is one line without its "\n" or "\r\n"
        BadLine,    // a line that is not UTF-8 (its bytes are dropped)
        Eof,        // end of input; at the end of a pipe or file every later
                    // read gives Eof again, at a terminal only this one does
        Error,      // a read failed; `text` is the error; later reads repeat it
        Cancelled,  // the wait was cancelled (never queued)
    };
    Kind kind = Kind::Eof;
    std::string text;
    bool too_long = false;  // Line only: cut off at kMaxConsoleLine bytes
};

// Cuts a byte stream into line events. Pure: the reader thread feeds it.
class LineSplitter {
public:
    // Events for every line completed by `bytes`.
    std::vector<ConsoleEvent> feed(std::string_view bytes);
    // The unterminated last line, if any, then Eof.
    std::vector<ConsoleEvent> finish();

private:
    ConsoleEvent take_line(bool terminated);
    std::string partial_;
    bool too_long_ = false;
};

// Where a chat session gets the user's lines from.
class LineSource {
public:
    virtual ~LineSource() = default;
    // The next event; Cancelled when the waiting operation is cancelled.
    virtual asio::awaitable<ConsoleEvent> next() = 0;
};

// A reader thread over one descriptor and the queue it fills.
class ConsoleReader final : public LineSource {
public:
    // Starts the reader thread on `fd`; the thread is detached and never
    // joined, so a process can exit while it is blocked in read().
    static std::shared_ptr<ConsoleReader> start(int fd);
    asio::awaitable<ConsoleEvent> next() override;

private:
    struct Waiter;
    ConsoleReader() = default;
    void run(int fd);
    void deliver(ConsoleEvent ev, bool final);
    // A queued line, else the final event if input has ended (mutex_ held).
    std::optional<ConsoleEvent> take_ready_locked();

    std::mutex mutex_;
    std::condition_variable space_;
    std::deque<ConsoleEvent> queue_;
    std::optional<ConsoleEvent> final_;  // Eof or Error once the thread ended
    // The waiting `next()`, set only while queue_ is empty. The waiter lives
    // in that coroutine's frame: the reader thread only ever touches it under
    // mutex_, and the coroutine deregisters it under mutex_ before it dies, so
    // the reader never uses or destroys a channel whose io_context is gone.
    Waiter* waiter_ = nullptr;
};

// The process-wide reader of standard input, started on first use.
LineSource& console_input();

}  // namespace velmora
