// Admission of a server's connections: a connection cap (for the relay sized
// from the process's descriptor limit), and, when the server is full, the
// choice of the connection that makes room for a new one. Idle connections
// cost an attacker nothing, so a full server must never turn valid clients
// away: a valid request is received and answered in milliseconds, so the
// connection that has waited longest is an idle or slow one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora {

// Descriptors kept out of a connection cap: the relay snapshot file kept
// open for appends, its temporary file and its directory, the connection accepted before another is closed
// for it (and those whose close is still on its way), and what the runtime
// and the sanitizers open on the way.
inline constexpr uint64_t kReservedDescriptors = 18;
// Upper bound on the cap whatever the descriptor limit: each connection
// holds memory as well as a descriptor.
inline constexpr size_t kConnectionCeiling = 65536;

// Raises the soft RLIMIT_NOFILE to the hard limit (as far as the system
// allows) and returns the soft limit then in force.
uint64_t raise_descriptor_limit();
// The number of descriptors this process has open.
uint64_t open_descriptor_count();
// The connections a server serves at once under a descriptor limit, with
// `in_use` descriptors taken already: what is left after the reserve, at
// least 1 and at most kConnectionCeiling.
size_t connection_cap(uint64_t descriptor_limit, uint64_t in_use);

// Which connections are open and what each is doing. A connection is waiting
// (idle, or still receiving a request head) from the moment it was accepted
// or answered its last request; receiving a body once its head is read, for
// a server that says so; and busy while a whole request is handled and
// answered. At the cap, waiting connections make room first, the longest
// wait first; then bodies, the one whose last bytes came longest ago first,
// so that a body arriving at a moving rate goes after every idle connection
// and stalled body. Not locked: its owner serialises the calls.
class ConnectionSlots {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    explicit ConnectionSlots(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

    size_t cap() const noexcept { return cap_; }
    size_t open() const noexcept { return slots_.size(); }

    struct Admission {
        Id id = 0;
        // Set when the server was full: the connection chosen to make room,
        // no longer counted; its owner closes it.
        std::optional<Id> evicted;
    };
    // A new connection, waiting from `now`. Absent when the server is full
    // and every connection is busy: the new one is then refused.
    std::optional<Admission> admit(Clock::time_point now);

    // The connection's request head is read and its body is arriving; bytes
    // of it came at `now` (again with each piece). False when it is no
    // longer counted.
    [[nodiscard]] bool body_progress(Id id, Clock::time_point now);

    // A whole request has arrived: the connection is busy and never chosen
    // for eviction until it waits again. False when it was evicted already;
    // its request must then be dropped untouched.
    [[nodiscard]] bool begin_request(Id id);
    // The answer is written: the connection waits for its next request from
    // `now`. False when it is no longer counted.
    [[nodiscard]] bool begin_wait(Id id, Clock::time_point now);
    // The connection has ended; nothing when it was evicted.
    void release(Id id);

private:
    enum class State : uint8_t { Waiting, Body, Busy };
    struct Slot {
        State state = State::Waiting;
        Clock::time_point since;  // of the wait, or of the body's last bytes
    };
    using Queue = std::set<std::pair<Clock::time_point, Id>>;
    // The queue the slot is in; null when busy.
    Queue* queue_of(const Slot& slot);
    void leave_queue(Id id, const Slot& slot);

    size_t cap_;
    Id next_id_ = 1;
    std::unordered_map<Id, Slot> slots_;
    // Waiting connections, oldest wait first; ties go to the older id.
    Queue waiting_;
    // Connections receiving a body, longest since their last bytes first.
    Queue bodies_;
};

// ConnectionSlots shared by a server's connection tasks, with the way to
// close each connection. A connection is closed on its own strand, where all
// of its I/O runs.
class ConnectionRegistry {
public:
    using Id = ConnectionSlots::Id;
    using Clock = ConnectionSlots::Clock;

    struct Handle {
        boost::asio::any_io_executor strand;
        // Closes the connection's socket; called on `strand`.
        std::function<void()> close;
    };

    explicit ConnectionRegistry(size_t cap) : slots_(cap) {}

    // Counts a new connection in; at the cap the connection that has waited
    // longest is closed to make room. Absent when the server is full of busy
    // connections: the new one is to be refused.
    boost::asio::awaitable<std::optional<Id>> admit(Handle handle);
    [[nodiscard]] bool begin_request(Id id);
    [[nodiscard]] bool begin_wait(Id id);
    [[nodiscard]] bool body_progress(Id id);
    void release(Id id);
    size_t open();

private:
    std::mutex mutex_;
    ConnectionSlots slots_;
    std::unordered_map<Id, Handle> handles_;
    // Evicted connections whose close is still queued on their strands: kept
    // within the descriptor reserve by waiting for a close once too many are.
    std::shared_ptr<std::atomic<uint64_t>> closing_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Serves a listener's backlog: connections are taken by several drains at
// once, each until the backlog is empty, so that under a flood of
// connections a valid client's waits behind fewer of them; each is handed to
// `admit` with a strand of its own as its executor. A failed accept never
// ends this: `on_failure` is told the error once per run of failures, and
// accepting resumes after `retry_pause`. Ends only by an error of waiting on
// the listener itself (thrown).
boost::asio::awaitable<void> drain_accepts(boost::asio::ip::tcp::acceptor& acceptor,
                                           std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> admit,
                                           std::function<void(int)> on_failure,
                                           std::chrono::steady_clock::duration retry_pause);

// One connection's membership in a registry, ended however its task ends.
class ConnectionRegistration {
public:
    ConnectionRegistration(std::shared_ptr<ConnectionRegistry> registry, ConnectionRegistry::Id id)
        : registry_(std::move(registry)), id_(id) {}
    // Moved into the task's frame; only the last holder releases.
    ConnectionRegistration(ConnectionRegistration&& o) noexcept : registry_(std::move(o.registry_)), id_(o.id_) {}
    ConnectionRegistration(const ConnectionRegistration&) = delete;
    ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;
    ConnectionRegistration& operator=(ConnectionRegistration&&) = delete;
    ~ConnectionRegistration() {
        if (registry_) registry_->release(id_);
    }
    [[nodiscard]] bool begin_request() { return registry_->begin_request(id_); }
    [[nodiscard]] bool begin_wait() { return registry_->begin_wait(id_); }
    [[nodiscard]] bool body_progress() { return registry_->body_progress(id_); }

private:
    std::shared_ptr<ConnectionRegistry> registry_;
    ConnectionRegistry::Id id_;
};

// The socket a connection uses at the moment, for a connection whose socket
// moves from one owner to the next (an HTTP stream, then a WebSocket), so
// that an eviction closes whichever holds it. Used on the connection's strand
// only.
class SocketCell {
public:
    // The socket now in use (null: none). One handed over after the cell was
    // closed is closed at once.
    void use(boost::asio::ip::tcp::socket* socket);
    // Closes the socket in use and every later one.
    void close();
    bool closed() const noexcept { return closed_; }

private:
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    bool closed_ = false;
};

// Points a cell at a socket for as long as this lives.
class SocketInUse {
public:
    SocketInUse(SocketCell& cell, boost::asio::ip::tcp::socket& socket) : cell_(cell) { cell_.use(&socket); }
    SocketInUse(const SocketInUse&) = delete;
    SocketInUse& operator=(const SocketInUse&) = delete;
    ~SocketInUse() { cell_.use(nullptr); }

private:
    SocketCell& cell_;
};

}  // namespace velmora
