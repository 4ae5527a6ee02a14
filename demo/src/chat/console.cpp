#include "chat/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "utf8.hpp"

namespace velmora {

ConsoleEvent LineSplitter::take_line(bool terminated) {
    ConsoleEvent ev;
    std::string line = std::move(partial_);
    partial_.clear();
    // "\r\n" ends a line as "\n" does; a lone "\r" at the very end stays.
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    if (too_long_) {
        ev.kind = ConsoleEvent::Kind::Line;
        ev.too_long = true;
    } else if (is_valid_utf8(std::string_view(line))) {
        ev.kind = ConsoleEvent::Kind::Line;
    } else {
        ev.kind = ConsoleEvent::Kind::BadLine;
        line.clear();
    }
    ev.text = std::move(line);
    too_long_ = false;
    return ev;
}

std::vector<ConsoleEvent> LineSplitter::feed(std::string_view bytes) {
    std::vector<ConsoleEvent> out;
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        std::string_view segment = bytes.substr(0, nl);
        if (partial_.size() + segment.size() > kMaxConsoleLine) {
            segment = segment.substr(0, kMaxConsoleLine - partial_.size());
            too_long_ = true;
        }
        partial_.append(segment);
        if (nl == std::string_view::npos) break;
        out.push_back(take_line(true));
        bytes.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<ConsoleEvent> LineSplitter::finish() {
    std::vector<ConsoleEvent> out;
    if (!partial_.empty() || too_long_) out.push_back(take_line(false));
    out.push_back(ConsoleEvent{ConsoleEvent::Kind::Eof, {}, false});
    return out;
}

// One waiting `next()`: a one-slot channel on the waiter's own executor, so
// the reader thread can hand it a line without touching that executor's state.
struct ConsoleReader::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, ConsoleEvent)> channel;
};

std::shared_ptr<ConsoleReader> ConsoleReader::start(int fd) {
    std::shared_ptr<ConsoleReader> reader(new ConsoleReader());
    std::thread([reader, fd] { reader->run(fd); }).detach();
    return reader;
}

void ConsoleReader::deliver(ConsoleEvent ev, bool final) {
    std::unique_lock lock(mutex_);
    // The end of a pipe or file is for good: every later session sees it at
    // once. Queued after any lines still waiting.
    if (final) final_ = ev;
    if (waiter_) {
        // try_send only posts the completion, so holding the lock here is safe;
        // it never fails on an empty one-slot channel. The lock is held until
        // try_send has returned: the waiter cannot be destroyed before that.
        std::exchange(waiter_, nullptr)->channel.try_send(boost::system::error_code{}, std::move(ev));
        return;
    }
    if (final) return;
    // Backpressure: stop reading while sessions are not taking lines.
    space_.wait(lock, [&] { return queue_.size() < kConsoleQueueLines || waiter_ != nullptr; });
    if (waiter_) {
        std::exchange(waiter_, nullptr)->channel.try_send(boost::system::error_code{}, std::move(ev));
        return;
    }
    queue_.push_back(std::move(ev));
}

void ConsoleReader::run(int fd) {
    LineSplitter splitter;
    char buf[kConsoleReadSize];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Someone else made the descriptor non-blocking: wait for data
                // rather than spin, and leave its mode alone.
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            deliver(ConsoleEvent{ConsoleEvent::Kind::Error, os_error(errno).what(), false}, true);
            return;
        }
        if (n == 0) {
            // Ctrl-D at a terminal ends this chat only; the terminal can be
            // read again afterwards, so keep reading for the next session.
            const bool terminal = ::isatty(fd) == 1;
            for (auto& ev : splitter.finish()) {
                const bool eof = ev.kind == ConsoleEvent::Kind::Eof;
                deliver(std::move(ev), eof && !terminal);
            }
            if (terminal) continue;
            return;
        }
        for (auto& ev : splitter.feed(std::string_view(buf, static_cast<size_t>(n)))) deliver(std::move(ev), false);
    }
}

std::optional<ConsoleEvent> ConsoleReader::take_ready_locked() {
    if (!queue_.empty()) {
        ConsoleEvent ev = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return ev;
    }
    return final_;
}

asio::awaitable<ConsoleEvent> ConsoleReader::next() {
    auto ex = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(mutex_);
        if (auto ready = take_ready_locked()) co_return std::move(*ready);
    }
    Waiter waiter(ex);
    // Deregisters the waiter however this frame ends, also when it is
    // destroyed without being resumed (its io_context torn down mid-wait).
    struct Registration {
        ConsoleReader& reader;
        Waiter* waiter;
        ~Registration() {
            std::lock_guard lock(reader.mutex_);
            if (reader.waiter_ == waiter) reader.waiter_ = nullptr;
        }
    } registration{*this, &waiter};
    {
        std::lock_guard lock(mutex_);
        // The reader thread may have queued something since the check above.
        if (auto ready = take_ready_locked()) co_return std::move(*ready);
        waiter_ = &waiter;
        space_.notify_one();  // a reader blocked on a full queue may hand over now
    }
    auto [ec, ev] = co_await waiter.channel.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);  // also waits for a try_send still in progress
    if (!ec) co_return ev;
    // Cancelled. Either the waiter is still registered (nothing was sent) or
    // the reader already sent into it: then put that line back in front so the
    // next session gets it.
    if (waiter_ == &waiter) {
        waiter_ = nullptr;
    } else {
        waiter.channel.try_receive([&](boost::system::error_code, ConsoleEvent sent) {
            // A final end of input is already recorded in final_.
            const bool end = sent.kind == ConsoleEvent::Kind::Eof || sent.kind == ConsoleEvent::Kind::Error;
            if (!(end && final_)) queue_.push_front(std::move(sent));
        });
    }
    co_return ConsoleEvent{ConsoleEvent::Kind::Cancelled, {}, false};
}

LineSource& console_input() {
    // Never destroyed: the reader thread may still be blocked in read() while
    // the process exits.
    static auto* const reader = new std::shared_ptr<ConsoleReader>(ConsoleReader::start(0));
    return **reader;
}

}  // namespace velmora
