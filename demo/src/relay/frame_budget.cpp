#include "relay/frame_budget.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/framing.hpp"

namespace velmora {

FrameBytes::FrameBytes(uint64_t bound) : bound_(std::max<uint64_t>(bound, 2 * uint64_t{kMaxFrameBody})) {}

FrameBytes::Id FrameBytes::begin(Clock::time_point now, uint64_t length) {
    const Id id = next_id_++;
    frames_.emplace(id, Frame{now, std::max<uint64_t>(length, 1), 0, 0});
    return id;
}

bool FrameBytes::slower(const Frame& a, Id a_id, const Frame& b, Id b_id, Clock::time_point now) {
    // (a.arrived / a.length) / a.elapsed < (b.arrived / b.length) / b.elapsed,
    // without dividing: a frame's speed is how fast it nears its end.
    const auto elapsed = [now](const Frame& f) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - f.started).count();
        return static_cast<unsigned __int128>(ns > 0 ? ns : 0);
    };
    const unsigned __int128 lhs = static_cast<unsigned __int128>(a.arrived) * b.length * elapsed(b);
    const unsigned __int128 rhs = static_cast<unsigned __int128>(b.arrived) * a.length * elapsed(a);
    if (lhs != rhs) return lhs < rhs;
    if (a.started != b.started) return a.started < b.started;
    return a_id < b_id;
}

FrameBytes::Grant FrameBytes::reserve(Id id, uint64_t arrived, uint64_t capacity, Clock::time_point now) {
    Grant grant;
    const auto it = frames_.find(id);
    if (it == frames_.end()) return grant;  // closed for room already
    Frame& frame = it->second;
    arrived_ = arrived_ - frame.arrived + arrived;
    frame.arrived = arrived;
    if (capacity <= frame.held) {
        grant.granted = true;
        return grant;
    }
    const uint64_t more = capacity - frame.held;
    if (held_ + more <= bound_) {
        frame.held = capacity;
        held_ += more;
        grant.granted = true;
        return grant;
    }

    // Over the bound: the slowest frames that hold something give way, this
    // one included, until the request fits with some room to spare.
    struct Candidate {
        Id id;
        const Frame* frame;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(frames_.size());
    for (const auto& [other, f] : frames_)
        if ((f.held > 0 || other == id) && f.arrived < f.length) candidates.push_back({other, &f});
    // A heap with the slowest on top.
    const auto faster = [now](const Candidate& a, const Candidate& b) {
        return slower(*b.frame, b.id, *a.frame, a.id, now);
    };
    std::make_heap(candidates.begin(), candidates.end(), faster);
    const uint64_t target = bound_ - bound_ / kFrameBytesSlack;
    while (!candidates.empty() && held_ + more > target) {
        std::pop_heap(candidates.begin(), candidates.end(), faster);
        const Candidate victim = candidates.back();
        candidates.pop_back();
        held_ -= victim.frame->held;
        arrived_ -= victim.frame->arrived;
        if (victim.id == id) {
            frames_.erase(id);
            return grant;  // this frame is the slowest: it goes, and asks for nothing
        }
        grant.closed.push_back(victim.id);
        frames_.erase(victim.id);
    }
    // Nothing more can go: every frame left has its bytes in. This one gives
    // way rather than pass the bound.
    if (held_ + more > bound_) {
        held_ -= frame.held;
        arrived_ -= frame.arrived;
        frames_.erase(id);
        return grant;
    }
    // The frames closed were others, so `frame` still stands.
    frame.held = capacity;
    held_ += more;
    grant.granted = true;
    return grant;
}

bool FrameBytes::end(Id id) {
    const auto it = frames_.find(id);
    if (it == frames_.end()) return false;
    held_ -= it->second.held;
    arrived_ -= it->second.arrived;
    frames_.erase(it);
    return true;
}

FrameBudget::Id FrameBudget::begin(Handle handle, uint64_t length) {
    std::lock_guard lock(mutex_);
    const Id id = bytes_.begin(now_(), length);
    handles_.emplace(id, std::move(handle));
    return id;
}

bool FrameBudget::reserve(Id id, uint64_t arrived, uint64_t capacity) {
    std::vector<Handle> victims;
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        FrameBytes::Grant grant = bytes_.reserve(id, arrived, capacity, now_());
        granted = grant.granted;
        for (Id closed : grant.closed) {
            const auto it = handles_.find(closed);
            if (it == handles_.end()) continue;
            victims.push_back(std::move(it->second));
            handles_.erase(it);
        }
        if (!granted) handles_.erase(id);
    }
    for (Handle& victim : victims) boost::asio::post(victim.strand, std::move(victim.close));
    return granted;
}

bool FrameBudget::end(Id id) {
    std::lock_guard lock(mutex_);
    handles_.erase(id);
    return bytes_.end(id);
}

uint64_t FrameBudget::bound() {
    std::lock_guard lock(mutex_);
    return bytes_.bound();
}

uint64_t FrameBudget::held() {
    std::lock_guard lock(mutex_);
    return bytes_.held();
}

uint64_t FrameBudget::arrived() {
    std::lock_guard lock(mutex_);
    return bytes_.arrived();
}

}  // namespace velmora
