/*
 * Sizes connection caps from the descriptor limit, tracks each connection's state, and runs the
 * accept loop that feeds new sockets to a server. ConnectionSlots keeps every id in slots_. A
 * waiting id, or one receiving a body, also has an entry in one ordered set keyed by (time, id).
 * Each state change first removes the old entry with leave_queue and then inserts the new one, so
 * the sets match the slots. ConnectionRegistry takes its mutex around each ConnectionSlots call
 * and keeps a close handle per id. drain_accepts waits for the listener, runs several accept4
 * drains at once and hands each socket to admit.
 */
#include "base/connection_slots.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace velmora {

uint64_t raise_descriptor_limit() {
    rlimit limit{};
    // When the limit cannot be read, a fixed 1024 is returned and nothing is changed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still bounded by the kernel's nr_open.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // Example: soft 1024 with an unlimited hard limit, and setting it to infinity refused:
            // the soft limit is retried at 1048576 (1 << 20), or kept if already higher.
            raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1 << 20);
            (void)::setrlimit(RLIMIT_NOFILE, &raised);
        }
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // An unlimited soft limit becomes UINT64_MAX, which connection_cap then clamps to
    // kConnectionCeiling.
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 3;  // the standard streams at least
    uint64_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; the descriptor entries are decimal numbers.
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // not the directory's own descriptor
}

size_t connection_cap(uint64_t descriptor_limit, uint64_t in_use) {
    const uint64_t taken = in_use + kReservedDescriptors;
    // Example: limit 1024 with 10 in use gives taken 28 and a cap of 996. Limit 20 with 5 in use
    // gives taken 23, which is at least 20, so the cap is 1.
    if (descriptor_limit <= taken) return 1;
    return static_cast<size_t>(std::min<uint64_t>(descriptor_limit - taken, kConnectionCeiling));
}

ConnectionSlots::Queue* ConnectionSlots::queue_of(const Slot& slot) {
    switch (slot.state) {
        case State::Waiting: return &waiting_;
        case State::Body: return &bodies_;
        case State::Busy: break;
    }
    return nullptr;
}

void ConnectionSlots::leave_queue(Id id, const Slot& slot) {
    // Erases by the exact (since, id) key, so it must run before the slot's `since` or state is
    // overwritten. Every transition below calls it first.
    if (Queue* queue = queue_of(slot)) queue->erase({slot.since, id});
}

std::optional<ConnectionSlots::Admission> ConnectionSlots::admit(Clock::time_point now) {
    Admission admission;
    if (slots_.size() >= cap_) {
        // Each set's begin() is its smallest key: the oldest time, with the lower id first on a
        // tie. Waiting connections are always evicted before bodies.
        Queue* queue = !waiting_.empty() ? &waiting_ : !bodies_.empty() ? &bodies_ : nullptr;
        // Every slot is busy. No id is used and nothing changes.
        if (queue == nullptr) return std::nullopt;
        const Id chosen = queue->begin()->second;
        queue->erase(queue->begin());
        slots_.erase(chosen);
        admission.evicted = chosen;
    }
    // Ids start at 1 and only grow, so 0 is never an id. ConnectionRegistry::admit relies on this
    // to mark a refusal.
    admission.id = next_id_++;
    slots_.emplace(admission.id, Slot{State::Waiting, now});
    waiting_.emplace(now, admission.id);
    return admission;
}

bool ConnectionSlots::body_progress(Id id, Clock::time_point now) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    leave_queue(id, it->second);
    // Each piece of body resets `since` to now and moves the connection to the back of bodies_. A
    // body that keeps arriving therefore stays behind the stalled ones.
    it->second = Slot{State::Body, now};
    bodies_.emplace(now, id);
    return true;
}

bool ConnectionSlots::begin_request(Id id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    leave_queue(id, it->second);
    // A busy slot keeps its old `since`, but it is in no queue, so admit can never evict it.
    it->second.state = State::Busy;
    return true;
}

bool ConnectionSlots::begin_wait(Id id, Clock::time_point now) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    leave_queue(id, it->second);
    // Allowed from any state: the slot re-enters waiting_ with a fresh time.
    it->second = Slot{State::Waiting, now};
    waiting_.emplace(now, id);
    return true;
}

void ConnectionSlots::release(Id id) {
    const auto it = slots_.find(id);
    // An evicted id is already gone from slots_, so releasing it does nothing.
    if (it == slots_.end()) return;
    leave_queue(id, it->second);
    slots_.erase(it);
}

namespace {

// Connections one drain takes before it yields to the next wait.
constexpr int kAcceptBatch = 256;
constexpr size_t kAcceptDrains = 8;

// Closes an evicted connection; spawned onto the connection's strand.
boost::asio::awaitable<void> close_on_strand(std::function<void()> close) {
    // Wraps the close so that admit can co_spawn it on the connection's strand and await its
    // completion.
    close();
    co_return;
}

}  // namespace

boost::asio::awaitable<std::optional<ConnectionRegistry::Id>> ConnectionRegistry::admit(Handle handle) {
    Id id = 0;
    std::optional<Handle> evicted;
    {
        // The lock covers only the bookkeeping. The evicted connection is closed after the lock is
        // released, so close never runs under mutex_.
        std::lock_guard lock(mutex_);
        const auto admission = slots_.admit(Clock::now());
        if (admission) {
            id = admission->id;
            if (admission->evicted) {
                auto it = handles_.find(*admission->evicted);
                if (it != handles_.end()) {
                    evicted = std::move(it->second);
                    handles_.erase(it);
                }
            }
            handles_.emplace(id, std::move(handle));
        }
    }
    // Every slot is busy with a request: nothing idle to make room.
    if (id == 0) co_return std::nullopt;
    if (evicted) {
        // closing_ counts posted closes that have not yet run. Example: with kReservedDescriptors
        // 18, up to 9 closes are posted without waiting. Beyond that, admit waits until the close
        // has run on the evicted strand, so the descriptors awaiting a close stay within the
        // reserve.
        if (closing_->load() < kReservedDescriptors / 2) {
            closing_->fetch_add(1);
            // The lambda holds the shared counter, so the decrement stays valid even if the
            // registry is destroyed before the strand runs it.
            boost::asio::post(evicted->strand, [close = std::move(evicted->close), closing = closing_] {
                close();
                closing->fetch_sub(1);
            });
        } else {
            co_await boost::asio::co_spawn(evicted->strand, close_on_strand(std::move(evicted->close)),
                                           boost::asio::use_awaitable);
        }
    }
    co_return id;
}

bool ConnectionRegistry::begin_request(Id id) {
    std::lock_guard lock(mutex_);
    return slots_.begin_request(id);
}

bool ConnectionRegistry::body_progress(Id id) {
    std::lock_guard lock(mutex_);
    return slots_.body_progress(id, Clock::now());
}

bool ConnectionRegistry::begin_wait(Id id) {
    std::lock_guard lock(mutex_);
    return slots_.begin_wait(id, Clock::now());
}

void ConnectionRegistry::release(Id id) {
    std::lock_guard lock(mutex_);
    slots_.release(id);
    // The handle goes with the slot, so a later eviction never finds a handle for an ended
    // connection.
    handles_.erase(id);
}

size_t ConnectionRegistry::open() {
    std::lock_guard lock(mutex_);
    return slots_.open();
}

boost::asio::awaitable<void> drain_accepts(boost::asio::ip::tcp::acceptor& acceptor,
                                           std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> admit,
                                           std::function<void(int)> on_failure,
                                           std::chrono::steady_clock::duration retry_pause) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // The listening descriptor is read with accept4 directly, which the
    // kernel serialises.
    acceptor.native_non_blocking(true);
    // The raw descriptor is shared by all drains; each accept4 call hands a given connection to
    // only one of them.
    const int listen_fd = acceptor.native_handle();
    const auto protocol = acceptor.local_endpoint().protocol();
    // The drains run on separate strands and share these flags, so the flags are atomic. The drain
    // lambda captures them and the locals by reference, which holds because each round waits until
    // every drain has ended.
    std::atomic<bool> failing{false}, accept_failed{false};
    auto drain = [&]() -> asio::awaitable<void> {
        for (int n = 0; n < kAcceptBatch; ++n) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int err = errno;
                // An empty backlog ends this drain normally.
                if (err == EAGAIN || err == EWOULDBLOCK) co_return;
                // A connection that was gone before it was taken.
                if (err == EINTR || err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED) continue;
                // Told once per run of failures: the retries would flood a log.
                if (!failing.exchange(true)) on_failure(err);
                // Makes the loop pause for retry_pause after this round, whichever drain failed.
                accept_failed = true;
                co_return;
            }
            // Any success ends a run of failures, so the next failure is reported again.
            failing = false;
            // Each accepted socket gets a strand of its own, on which all of its I/O then runs.
            tcp::socket socket(asio::any_io_executor(asio::make_strand(executor)));
            boost::system::error_code ec;
            // If assign fails, the socket has not taken the descriptor, so it is closed here
            // directly.
            socket.assign(protocol, fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            // The next accept waits until admit returns. After kAcceptBatch (256) connections the
            // drain ends even if the backlog is not empty.
            co_await admit(std::move(socket));
        }
    };
    // Example: 4 workers give 4 drains, 16 give 8, and 0 gives 1.
    const size_t drains = std::clamp<size_t>(runtime_worker_count(), 1, kAcceptDrains);
    // Each drain reports its end here; the next wait begins once all ended.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> drained(executor, drains);
    for (;;) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) throw io_error(ec);
        for (size_t i = 0; i < drains; ++i) {
            // A connection that could not be set up is simply gone.
            asio::co_spawn(asio::make_strand(executor), drain(),
                           [&drained](std::exception_ptr) { drained.try_send(boost::system::error_code{}); });
        }
        // Waits for every drain before the next async_wait, since the drains use this frame's
        // locals.
        for (size_t i = 0; i < drains; ++i) co_await drained.async_receive(asio::use_awaitable);
        // exchange both reads the flag and clears it for the next round.
        if (accept_failed.exchange(false)) {
            pause.expires_after(retry_pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

void SocketCell::use(boost::asio::ip::tcp::socket* socket) {
    socket_ = socket;
    // A socket handed over after close() is closed at once.
    if (closed_) close();
}

void SocketCell::close() {
    closed_ = true;
    // With no socket in use, closed_ still makes the next use() close its socket.
    if (socket_ == nullptr) return;
    boost::system::error_code ignored;
    socket_->close(ignored);
}

}  // namespace velmora
