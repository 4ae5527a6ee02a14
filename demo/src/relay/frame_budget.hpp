// The memory a relay holds for request frames still arriving, over all of its
// connections. A frame's 6-byte header announces up to 64 KiB, but the proof
// of work covers the blob, so nothing about a request can be judged before
// it is whole: the body is allocated as its bytes arrive, never from the
// header, and the bytes held for all frames in progress are bounded. At the
// bound, the frames arriving slowest give way: their connections are closed.
// A valid client sends its request in one go, so a frame that trickles in
// (or stalls half way) is the one to drop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace velmora {

// The default bound on the bytes held for frames in progress: room for 512
// whole frames arriving at once.
inline constexpr uint64_t kRelayFrameBytesBound = uint64_t{32} << 20;
// Memory for a frame's body is taken in steps of this many bytes (rounded
// up, never past the announced length): a frame that arrives a byte at a
// time costs a copy per step, not per byte.
inline constexpr uint64_t kFrameBodyStep = 1024;
// Closing stops once the frames in progress hold no more than the bound less
// 1/kFrameBytesSlack of it, so that a full relay does not pick a victim for
// every step of every frame.
inline constexpr uint64_t kFrameBytesSlack = 16;

// The bookkeeping alone, with the time given by the caller. Not locked: its
// owner serialises the calls.
class FrameBytes {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    // A bound below two whole frames is raised to that: one frame must
    // always fit beside what another holds.
    explicit FrameBytes(uint64_t bound);

    uint64_t bound() const noexcept { return bound_; }
    // Bytes held for the frames in progress, and how many of them have
    // arrived.
    uint64_t held() const noexcept { return held_; }
    uint64_t arrived() const noexcept { return arrived_; }
    size_t frames() const noexcept { return frames_.size(); }

    // A frame's header announcing `length` bytes has arrived at `now`: it
    // holds nothing yet.
    Id begin(Clock::time_point now, uint64_t length);

    struct Grant {
        bool granted = false;
        // Frames closed to make room (never `id` itself): they hold nothing
        // any more, and their owners close their connections.
        std::vector<Id> closed;
    };
    // Frame `id` has `arrived` bytes of its body in and needs `capacity`
    // bytes in all. Beyond the bound, frames are closed slowest first: the
    // smallest share of their length arrived per unit of time since their
    // header came. A frame whose bytes are all in is never closed: it is
    // about to end. granted is false when `id` itself is the slowest, or was
    // closed before: it holds nothing any more and is to be dropped.
    Grant reserve(Id id, uint64_t arrived, uint64_t capacity, Clock::time_point now);
    // The frame is whole, or its connection gone: what it held is released.
    // False when it was closed to make room (its request must be dropped).
    bool end(Id id);

private:
    struct Frame {
        Clock::time_point started;
        uint64_t length = 0;
        uint64_t arrived = 0;
        uint64_t held = 0;
    };
    // Whether a arrives more slowly than b at `now`; ties go to the older.
    static bool slower(const Frame& a, Id a_id, const Frame& b, Id b_id, Clock::time_point now);

    uint64_t bound_;
    uint64_t held_ = 0;
    uint64_t arrived_ = 0;
    Id next_id_ = 1;
    std::unordered_map<Id, Frame> frames_;
};

// FrameBytes shared by a relay's connection tasks, with the way to close each
// frame's connection (on the connection's strand, where all its I/O runs).
class FrameBudget {
public:
    using Id = FrameBytes::Id;
    using Clock = FrameBytes::Clock;

    // `now` is the clock the frames are timed by; a test may give its own.
    explicit FrameBudget(uint64_t bound = kRelayFrameBytesBound, std::function<Clock::time_point()> now = Clock::now)
        : bytes_(bound), now_(std::move(now)) {}

    struct Handle {
        boost::asio::any_io_executor strand;
        std::function<void()> close;  // closes the connection; called on `strand`
    };
    Id begin(Handle handle, uint64_t length);
    // See FrameBytes::reserve; the connections of the frames closed for
    // room are closed here. False: this frame is to be dropped.
    [[nodiscard]] bool reserve(Id id, uint64_t arrived, uint64_t capacity);
    [[nodiscard]] bool end(Id id);

    uint64_t bound();
    uint64_t held();
    uint64_t arrived();

private:
    std::mutex mutex_;
    FrameBytes bytes_;
    std::unordered_map<Id, Handle> handles_;
    std::function<Clock::time_point()> now_;
};

// A frame's place in the budget from its header to its end, however the
// read ends.
class FrameCharge {
public:
    FrameCharge(FrameBudget& budget, FrameBudget::Handle handle, uint64_t length)
        : budget_(&budget), id_(budget.begin(std::move(handle), length)) {}
    FrameCharge(const FrameCharge&) = delete;
    FrameCharge& operator=(const FrameCharge&) = delete;
    ~FrameCharge() {
        if (budget_) (void)budget_->end(id_);
    }
    [[nodiscard]] bool reserve(uint64_t arrived, uint64_t capacity) { return budget_->reserve(id_, arrived, capacity); }
    // The frame is whole: false when it was closed to make room meanwhile.
    [[nodiscard]] bool finish() {
        FrameBudget* budget = budget_;
        budget_ = nullptr;
        return budget->end(id_);
    }

private:
    FrameBudget* budget_;
    FrameBudget::Id id_;
};

}  // namespace velmora
