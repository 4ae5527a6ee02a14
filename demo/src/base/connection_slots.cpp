#include "base/connection_slots.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still bounded by the kernel's nr_open.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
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
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // not the directory's own descriptor
}

size_t connection_cap(uint64_t descriptor_limit, uint64_t in_use) {
    const uint64_t taken = in_use + kReservedDescriptors;
    if (descriptor_limit <= taken) return 1;
    return static_cast<size_t>(std::min<uint64_t>(descriptor_limit - taken, kConnectionCeiling));
}

std::optional<ConnectionSlots::Admission> ConnectionSlots::admit(Clock::time_point now) {
    Admission admission;
    if (slots_.size() >= cap_) {
        if (waiting_.empty()) return std::nullopt;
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

bool ConnectionSlots::begin_request(Id id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    if (it->second.waiting) {
        waiting_.erase({it->second.since, id});
        it->second.waiting = false;
    }
    return true;
}

bool ConnectionSlots::begin_wait(Id id, Clock::time_point now) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    if (it->second.waiting) waiting_.erase({it->second.since, id});
    it->second = Slot{true, now};
    waiting_.emplace(now, id);
    return true;
}

void ConnectionSlots::release(Id id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return;
    if (it->second.waiting) waiting_.erase({it->second.since, id});
    slots_.erase(it);
}

namespace {

// Closes an evicted connection; spawned onto the connection's strand.
boost::asio::awaitable<void> close_on_strand(std::function<void()> close) {
    close();
    co_return;
}

}  // namespace

boost::asio::awaitable<std::optional<ConnectionRegistry::Id>> ConnectionRegistry::admit(Handle handle) {
    Id id = 0;
    std::optional<Handle> evicted;
    {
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
        if (closing_->load() < kReservedDescriptors / 2) {
            closing_->fetch_add(1);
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

bool ConnectionRegistry::begin_wait(Id id) {
    std::lock_guard lock(mutex_);
    return slots_.begin_wait(id, Clock::now());
}

void ConnectionRegistry::release(Id id) {
    std::lock_guard lock(mutex_);
    slots_.release(id);
    handles_.erase(id);
}

size_t ConnectionRegistry::open() {
    std::lock_guard lock(mutex_);
    return slots_.open();
}

void SocketCell::use(boost::asio::ip::tcp::socket* socket) {
    socket_ = socket;
    if (closed_) close();
}

void SocketCell::close() {
    closed_ = true;
    if (socket_ == nullptr) return;
    boost::system::error_code ignored;
    socket_->close(ignored);
}

}  // namespace velmora
