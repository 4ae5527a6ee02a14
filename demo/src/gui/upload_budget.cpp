#include "gui/upload_budget.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/timeout.hpp"

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<std::optional<UploadBudget::Lease>> UploadBudget::acquire(uint64_t bytes,
                                                                          std::chrono::steady_clock::duration limit) {
    bytes = std::min(bytes, capacity_);
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (used_ + bytes <= capacity_ && (waiting_.empty() || bytes <= pass_below_)) {
            used_ += bytes;
        } else {
            waiter = std::make_shared<Waiter>(Waiter{bytes, false, nullptr});
            waiter->ready = std::make_shared<Signal>(executor, 1);
            waiting_.push_back(waiter);
        }
    }
    if (!waiter) co_return Lease(shared_from_this(), bytes);

    try {
        co_await with_timeout(waiter->ready->async_receive(asio::use_awaitable), limit, "upload turn");
    } catch (const std::exception&) {
        // Timed out or cancelled; the turn may still have come meanwhile.
    }
    std::list<std::shared_ptr<Waiter>> granted;
    bool turn = false;
    {
        std::lock_guard lock(mutex_);
        // A turn that came just as the wait ended is taken all the same.
        turn = waiter->granted;
        if (!turn) {
            waiting_.remove(waiter);
            // Those behind it may fit now that it no longer heads the queue.
            granted = grant_locked();
        }
    }
    for (const auto& w : granted) w->ready->try_send(boost::system::error_code{});
    if (!turn) co_return std::nullopt;
    co_return Lease(shared_from_this(), bytes);
}

uint64_t UploadBudget::in_use() {
    std::lock_guard lock(mutex_);
    return used_;
}

void UploadBudget::give_back(uint64_t bytes) {
    std::list<std::shared_ptr<Waiter>> granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        granted = grant_locked();
    }
    // Outside the lock: a waiter resumed here may ask for more at once.
    for (const auto& w : granted) w->ready->try_send(boost::system::error_code{});
}

std::list<std::shared_ptr<UploadBudget::Waiter>> UploadBudget::grant_locked() {
    std::list<std::shared_ptr<Waiter>> granted;
    bool blocked = false;  // an earlier waiter does not fit
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const auto& w = *it;
        if (used_ + w->bytes <= capacity_ && (!blocked || w->bytes <= pass_below_)) {
            used_ += w->bytes;
            w->granted = true;
            granted.push_back(w);
            it = waiting_.erase(it);
            continue;
        }
        blocked = true;
        if (pass_below_ == 0) break;
        ++it;
    }
    return granted;
}

}  // namespace velmora
