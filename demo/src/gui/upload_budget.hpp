// The bytes of request bodies the interface holds at once, uploads and text
// bodies alike. An upload's body and the ciphertext made from it are held
// together in memory, so without a bound every connection could hold a full
// upload at the same time. Bodies take their turn in the order they ask; a
// small one (a page's usual request) may pass larger ones that wait for
// room, since it fits in what they leave and never keeps them waiting long.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace velmora {

// The answer to an upload that found no room in time (status 503).
inline constexpr std::string_view kUploadsBusyText = "too many uploads at once; try again in a moment";
// The same for a request of another route.
inline constexpr std::string_view kBodiesBusyText = "too many requests at once; try again in a moment";

class UploadBudget : public std::enable_shared_from_this<UploadBudget> {
public:
    // Bytes taken from the budget, given back when it ends.
    class Lease {
    public:
        Lease(std::shared_ptr<UploadBudget> budget, uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
        Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                if (budget_) budget_->give_back(bytes_);
                budget_ = std::move(o.budget_);
                bytes_ = o.bytes_;
            }
            return *this;
        }
        ~Lease() {
            if (budget_) budget_->give_back(bytes_);
        }

    private:
        std::shared_ptr<UploadBudget> budget_;
        uint64_t bytes_;
    };

    // `pass_below`: a request of at most this many bytes that fits goes
    // ahead of earlier ones that do not.
    explicit UploadBudget(uint64_t capacity, uint64_t pass_below = 0)
        : capacity_(capacity == 0 ? 1 : capacity), pass_below_(pass_below) {}

    // Waits until `bytes` (at most the whole budget) are free and no earlier
    // request still waits (unless this one may pass it), for at most
    // `limit`. Absent when the time ran out.
    boost::asio::awaitable<std::optional<Lease>> acquire(uint64_t bytes, std::chrono::steady_clock::duration limit);

    uint64_t capacity() const noexcept { return capacity_; }
    uint64_t in_use();

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter {
        uint64_t bytes;
        bool granted = false;
        std::shared_ptr<Signal> ready;
    };

    void give_back(uint64_t bytes);
    // Grants the turn to the waiters at the head that fit, and to small ones
    // further back that fit, under the lock; they are told after it is
    // released.
    std::list<std::shared_ptr<Waiter>> grant_locked();

    std::mutex mutex_;
    const uint64_t capacity_;
    const uint64_t pass_below_;
    uint64_t used_ = 0;
    std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace velmora
