// Admission of relay connections: a connection cap sized from the process's
// descriptor limit, and, when the relay is full, the choice of the connection
// that makes room for a new one. Idle connections cost an attacker nothing,
// so a full relay must never turn valid clients away: a valid request is
// received and answered in milliseconds, so the connection that has waited
// longest is an idle or slow one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace velmora {

// Descriptors kept out of the connection cap: the snapshot file kept open
// for appends, its temporary file and its directory, the connection accepted
// before another is closed for it, and what the runtime and the sanitizers
// open on the way.
inline constexpr uint64_t kRelayReservedDescriptors = 18;
// Upper bound on the cap whatever the descriptor limit: each connection
// holds memory as well as a descriptor.
inline constexpr size_t kRelayConnectionCeiling = 65536;

// Raises the soft RLIMIT_NOFILE to the hard limit (as far as the system
// allows) and returns the soft limit then in force.
uint64_t raise_descriptor_limit();
// The number of descriptors this process has open.
uint64_t open_descriptor_count();
// The connections a relay serves at once under a descriptor limit, with
// `in_use` descriptors taken already: what is left after the reserve, at
// least 1 and at most kRelayConnectionCeiling.
size_t relay_connection_cap(uint64_t descriptor_limit, uint64_t in_use);

// Which connections are open and what each is doing. A connection is waiting
// (idle, or still receiving a request) from the moment it was accepted or
// answered its last request, and busy while a whole request is handled and
// answered. Not locked: its owner serialises the calls.
class RelayConnectionSlots {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    explicit RelayConnectionSlots(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

    size_t cap() const noexcept { return cap_; }
    size_t open() const noexcept { return slots_.size(); }

    struct Admission {
        Id id = 0;
        // Set when the relay was full: the waiting connection whose wait
        // began longest ago, no longer counted; its owner closes it.
        std::optional<Id> evicted;
    };
    // A new connection, waiting from `now`. Absent when the relay is full and
    // every connection is busy: the new one is then refused.
    std::optional<Admission> admit(Clock::time_point now);

    // A whole request has arrived: the connection is busy and never chosen
    // for eviction until it waits again. False when it was evicted already;
    // its request must then be dropped untouched.
    [[nodiscard]] bool begin_request(Id id);
    // The reply is written: the connection waits for its next request from
    // `now`. False when it is no longer counted.
    [[nodiscard]] bool begin_wait(Id id, Clock::time_point now);
    // The connection has ended; nothing when it was evicted.
    void release(Id id);

private:
    struct Slot {
        bool waiting = true;
        Clock::time_point since;
    };
    size_t cap_;
    Id next_id_ = 1;
    std::unordered_map<Id, Slot> slots_;
    // Waiting connections, oldest wait first; ties go to the older id.
    std::set<std::pair<Clock::time_point, Id>> waiting_;
};

}  // namespace velmora
