// An asynchronous mutex: a task waiting for it suspends instead of blocking a
// worker thread; code outside any runtime may wait for it by blocking. Waiters
// are served in arrival order.
#pragma once

#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

    // Waits until the mutex is this task's; the guard releases it. A task
    // must hold it only within its runtime's life.
    asio::awaitable<Guard> acquire();
    // Blocks the calling thread until the mutex is its own. Never call it on a
    // runtime's worker thread.
    Guard acquire_blocking();

private:
    void release() noexcept;

    std::mutex mutex_;  // held only to look at the fields below
    bool held_ = false;
    struct Waiter {
        asio::any_io_executor executor;  // empty for a blocked thread
        asio::any_completion_handler<void()> handler;
    };
    std::deque<Waiter> waiters_;
};

}  // namespace velmora
