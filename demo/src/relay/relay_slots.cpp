/*
 * Tracks the relay's descriptor budget and its open connections. `slots_` maps each id to whether
 * it waits and since when, while `waiting_` holds a (since, id) key for exactly the slots whose
 * flag is set. Every method updates both together, so the oldest waiting connection is always
 * `waiting_.begin()`.
 */
#include "relay/relay_slots.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace velmora {

uint64_t raise_descriptor_limit() {
    rlimit limit{};
    // When the limit cannot be read, 1024 is returned as the assumed soft limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still bounded by the kernel's nr_open.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // The fallback asks for at least 1 << 20 (1048576) descriptors, or the current soft
            // limit if that is higher.
            raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1 << 20);
            (void)::setrlimit(RLIMIT_NOFILE, &raised);
        }
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 3;  // the standard streams at least
    uint64_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // This skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    // The descriptor opendir holds is listed too, so it is subtracted.
    return n > 0 ? n - 1 : 0;  // not the directory's own descriptor
}

size_t relay_connection_cap(uint64_t descriptor_limit, uint64_t in_use) {
    const uint64_t taken = in_use + kRelayReservedDescriptors;
    // With a limit of 1024 and 10 in use, taken is 28 and the cap is 996. A limit at or below
    // taken still yields 1.
    if (descriptor_limit <= taken) return 1;
    return static_cast<size_t>(std::min<uint64_t>(descriptor_limit - taken, kRelayConnectionCeiling));
}

std::optional<RelayConnectionSlots::Admission> RelayConnectionSlots::admit(Clock::time_point now) {
    Admission admission;
    if (slots_.size() >= cap_) {
        if (waiting_.empty()) return std::nullopt;
        // The smallest key has the earliest wait; equal times fall to the lower id.
        const Id oldest = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
        slots_.erase(oldest);
        admission.evicted = oldest;
    }
    admission.id = next_id_++;
    slots_.emplace(admission.id, Slot{true, now});
    waiting_.emplace(now, admission.id);
    return admission;
}

bool RelayConnectionSlots::begin_request(Id id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    if (it->second.waiting) {
        // Erasing by key works only because `since` is never changed without re-keying `waiting_`.
        waiting_.erase({it->second.since, id});
        it->second.waiting = false;
    }
    return true;
}

bool RelayConnectionSlots::begin_wait(Id id, Clock::time_point now) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    if (it->second.waiting) waiting_.erase({it->second.since, id});
    it->second = Slot{true, now};
    waiting_.emplace(now, id);
    return true;
}

void RelayConnectionSlots::release(Id id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return;
    if (it->second.waiting) waiting_.erase({it->second.since, id});
    slots_.erase(it);
}

}  // namespace velmora
