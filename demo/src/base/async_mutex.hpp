// An asynchronous mutex: a task waiting for it suspends instead of blocking a
// worker thread; code outside any runtime may wait for it by blocking. Waiters
// are served in arrival order. A task's wait ends early when the task is
// cancelled (its request or page went away) or its time is up; it then
// leaves the queue without ever having held the mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

namespace asio = boost::asio;

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() noexcept = default;
        explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
        Guard(Guard&& o) noexcept : mutex_(o.mutex_) { o.mutex_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                reset();
                mutex_ = o.mutex_;
                o.mutex_ = nullptr;
            }
            return *this;
        }
        ~Guard() { reset(); }
        void reset() noexcept {
            if (mutex_) mutex_->release();
            mutex_ = nullptr;
        }
        explicit operator bool() const noexcept { return mutex_ != nullptr; }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    using Clock = std::chrono::steady_clock;

    // Waits until the mutex is this task's; the guard releases it. A task
    // must hold it only within its runtime's life. Cancelling the task ends
    // the wait (operation_aborted is thrown).
    asio::awaitable<Guard> acquire();
    // The same, giving up at `deadline` (an empty guard then).
    asio::awaitable<Guard> acquire_until(Clock::time_point deadline);
    // Blocks the calling thread until the mutex is its own. Never call it on a
    // runtime's worker thread.
    Guard acquire_blocking();
    // The same, giving up at `deadline` (an empty guard then).
    Guard acquire_blocking_until(Clock::time_point deadline);

private:
    void release() noexcept;
    // Takes the waiter `id` out of the queue and, unless `fail` is empty,
    // completes it with that error; true when it was still waiting.
    bool withdraw(uint64_t id, boost::system::error_code fail) noexcept;

    std::mutex mutex_;  // held only to look at the fields below
    bool held_ = false;
    uint64_t last_id_ = 0;
    struct Waiter {
        uint64_t id = 0;
        asio::any_io_executor executor;  // empty for a blocked thread
        asio::any_completion_handler<void(boost::system::error_code)> handler;
        std::shared_ptr<asio::steady_timer> timer;  // the deadline of a task's wait, if any
    };
    std::deque<Waiter> waiters_;
};

}  // namespace velmora
