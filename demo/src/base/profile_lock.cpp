/*
 * Takes the profile lock in two steps: first an in-process AsyncMutex that queues this process's
 * own tasks, then an exclusive flock on the lock file. Both are handed to a ProfileLock, whose
 * reset closes the descriptor before it releases the mutex. History locks instead take one byte of
 * the same file with an open-file-description record lock, on a descriptor opened for that call.
 * Every wait runs through a LockWait that keeps one start time, says a notice once and throws
 * ProfileBusy past its limit. When the notice or the error is due, the holder is found by scanning
 * /proc for a descriptor of the same file whose fdinfo lists a matching lock.
 */
#include "base/profile_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/test_seam.hpp"

namespace velmora {

namespace {

// Default notice and give-up times; lock_wait_limits lets the test seams replace them.
constexpr auto kLockNoticeAfter = std::chrono::seconds(2);
constexpr auto kLockWaitLimit = std::chrono::seconds(60);
// Retry pauses start at 1 ms and double after each failed try up to 25 ms (1, 2, 4, 8, 16, 25,
// 25…), so a lock freed soon is found quickly while a long wait costs about 40 tries a second.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(25);

// A function-local static, so every caller in the process shares one mutex, built on first use.
AsyncMutex& in_process_profile_mutex() {
    static AsyncMutex mutex;
    return mutex;
}

// A depth rather than a flag, so RuntimeWorkerMark guards may nest on one thread; thread_local, so
// marking one worker marks no other thread.
thread_local int runtime_worker_depth = 0;

// The first holder of the process clears what killed writers left behind.
void after_first_hold() {
    // call_once runs the cleanup at most once per process even when two threads get here together;
    // if the cleanup throws, the flag stays unset and the next holder tries again.
    static std::once_flag once;
    std::call_once(once, [] { remove_stale_temporary_files(); });
}

int open_lock_file(const std::string& path) {
    for (;;) {
        // O_NOFOLLOW makes the open fail when the last path component is a symlink; mode 0600
        // applies only when this call creates the file; O_CLOEXEC closes the descriptor across
        // exec, so an exec'd program cannot keep the lock held.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        // An interrupted open is retried; any other errno becomes an Os error that names the path.
        if (errno == EINTR) continue;
        const int err = errno;
        throw Error("cannot open the profile's lock file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
}

// True when the lock was taken; false when another holds it. Throws for any
// other failure.
bool take_flock(int fd, const std::string& path) {
    for (;;) {
        // LOCK_NB keeps the call from blocking a thread; the caller's retry loop does the waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        const int err = errno;
        throw Error("cannot lock the profile's lock file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
}

// True when the byte was taken; false while another open file description
// holds it. Throws for any other failure.
bool try_lock_byte(int fd, uint64_t offset, const std::string& path) {
    // A write lock on exactly the one byte at `offset`, counted from the start of the file.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    range.l_pid = 0;  // must be 0 for open-file-description locks
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
        if (errno == EINTR) continue;
        // Either errno means that a conflicting lock is held, depending on the system.
        if (errno == EAGAIN || errno == EACCES) return false;
        const int err = errno;
        throw Error("cannot lock the profile's lock file " + path + ": " + os_error(err).what(), ErrorKind::Os, err);
    }
}

// Closes the descriptor on scope exit, so a throw or a cancelled wait leaves nothing open; a
// caller keeps the descriptor by setting fd to -1.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether the descriptor whose /proc fdinfo file this is holds the flock of
// its file (no range) or a record lock over part of `range`. Its lines read
// "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <dev>:<inode> 0 EOF", or with
// OFDLCK or POSIX and the first and last byte ("EOF": to the end).
bool descriptor_holds(const std::string& fdinfo, std::optional<LockFileRange> range) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        // Only "lock:" lines describe locks; fdinfo's other lines are skipped.
        if (line.rfind("lock:", 0) != 0) continue;
        std::istringstream fields(line.substr(5));
        std::string id, type, mode, access, pid, where, first, last;
        // A line that does not split into eight fields is skipped rather than treated as an error.
        if (!(fields >> id >> type >> mode >> access >> pid >> where >> first >> last)) continue;
        // Without a range only the whole-file flock counts; with one, flock lines are ignored.
        if (!range) {
            if (type == "FLOCK") return true;
            continue;
        }
        if (type != "OFDLCK" && type != "POSIX") continue;
        const auto from = parse_decimal(first, std::numeric_limits<uint64_t>::max());
        const auto to = last == "EOF" ? std::optional<uint64_t>(std::numeric_limits<uint64_t>::max())
                                      : parse_decimal(last, std::numeric_limits<uint64_t>::max());
        if (!from || !to) continue;
        // Bounds are inclusive. For range {5, 1} the end is 5, and a line "3 EOF" gives from 3 and
        // to max, so 3 <= 5 and 5 <= max: the lock overlaps the byte.
        const uint64_t end = range->start + range->length - 1;
        if (*from <= end && range->start <= *to) return true;
    }
    return false;
}

std::string holder_words(std::optional<pid_t> holder) {
    if (!holder) return "another velmora-demo process";
    // When only this process was found, the wording names a task of this process rather than
    // another process.
    if (*holder == ::getpid())
        return "another task of this velmora-demo process (pid " + std::to_string(*holder) + ")";
    return "another velmora-demo process (pid " + std::to_string(*holder) + ")";
}

}  // namespace

LockWaitLimits lock_wait_limits() {
    return LockWaitLimits{test_time_limit("VELMORA_TEST_LOCK_NOTICE_SECONDS", kLockNoticeAfter),
                          test_time_limit("VELMORA_TEST_LOCK_WAIT_SECONDS", kLockWaitLimit)};
}

// Descriptors are matched by device and inode rather than by path, so a holder is found whatever
// path it opened the file by.
std::optional<pid_t> lock_file_holder(int fd, std::optional<LockFileRange> range) {
    struct stat target {};
    // A bad descriptor gives no holder rather than an error, since the holder only fills in a
    // message.
    if (fd < 0 || ::fstat(fd, &target) != 0) return std::nullopt;
    const pid_t self = ::getpid();
    std::optional<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    while (const dirent* process = ::readdir(proc)) {
        const auto pid = parse_decimal(process->d_name, std::numeric_limits<pid_t>::max());
        // Entries that parse_decimal rejects, and pid 0, are not processes to look into.
        if (!pid || *pid == 0) continue;
        const std::string base = "/proc/" + std::string(process->d_name);
        // Another user's processes cannot be looked into: they hold no
        // profile of ours anyway.
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (fds == nullptr) continue;
        bool holds = false;
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            struct stat file {};
            // stat follows the fd link to the open file itself.
            if (::stat((base + "/fd/" + entry->d_name).c_str(), &file) != 0) continue;
            if (file.st_dev != target.st_dev || file.st_ino != target.st_ino) continue;
            if (descriptor_holds(base + "/fdinfo/" + entry->d_name, range)) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        found = static_cast<pid_t>(*pid);
        // The scan stops at another process's holder but goes on past this one, so another process
        // is named first and this process is kept as a fallback.
        if (*found != self) break;
    }
    ::closedir(proc);
    return found;
}

std::string lock_wait_notice_text(std::optional<pid_t> holder) {
    return "waiting for " + holder_words(holder) + " that is using this profile…";
}

std::string lock_wait_error_text(std::optional<pid_t> holder, std::chrono::steady_clock::duration waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    return "gave up after " + std::to_string(seconds) + " s waiting for " + holder_words(holder) +
           " that is using this profile; nothing was changed";
}

LockWait::LockWait(std::optional<LockFileRange> range, int fd)
    : range_(range), fd_(fd), start_(Clock::now()), limits_(lock_wait_limits()) {}

LockWait::Clock::time_point LockWait::next_check() const noexcept {
    // Before the notice is said, the sooner of the notice and the limit; after it, the limit. With
    // 2 s and 60 s, a wait begun at t wakes at t+2 for the notice, then at the latest at t+60 to
    // fail.
    return said_ ? start_ + limits_.limit : std::min(start_ + limits_.notice, start_ + limits_.limit);
}

std::optional<pid_t> LockWait::holder() const {
    // Once the waiter has its own descriptor, the holder is found through it; before that, a
    // temporary read-only descriptor names the file and FdCloser closes it.
    if (fd_ >= 0) return lock_file_holder(fd_, range_);
    // Still queued behind another task of this process: the holder of the
    // file, if any, is what that task waits for.
    const int fd = ::open(profile_lock_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    FdCloser closer{fd};
    return lock_file_holder(fd, range_);
}

void LockWait::check() {
    const Clock::time_point now = Clock::now();
    // The limit is tested before the notice, so a limit shorter than the notice ends the wait
    // without a notice; the error gives the limit as the time waited.
    if (now >= start_ + limits_.limit)
        throw Error(lock_wait_error_text(holder(), limits_.limit), ErrorKind::ProfileBusy);
    if (!said_ && now >= start_ + limits_.notice) {
        // said_ is set before the lookup and the output, so a throw from either cannot make a
        // later check say the notice again.
        said_ = true;
        err_line(lock_wait_notice_text(holder()));
    }
}

// try_take runs first, so a free lock is taken with no timer. Each failed try checks the wait,
// which may throw, then sleeps the pause or until next_check if that is sooner, so the notice
// comes on time even in the middle of a pause.
asio::awaitable<void> wait_for_lock(LockWait& wait, std::function<bool()> try_take) {
    // Another process's holder works for a while: a short sleep between
    // tries costs it nothing and keeps every worker thread free.
    auto pause = kFirstPause;
    // One timer on the coroutine's own executor, reused for every pause.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!try_take()) {
        wait.check();
        timer.expires_at(std::min(LockWait::Clock::now() + pause, wait.next_check()));
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, kLongestPause);
    }
}

// The same loop as wait_for_lock, sleeping the calling thread instead of a timer.
void wait_for_lock_blocking(LockWait& wait, const std::function<bool()>& try_take) {
    auto pause = kFirstPause;
    while (!try_take()) {
        wait.check();
        std::this_thread::sleep_until(std::min(LockWait::Clock::now() + pause, wait.next_check()));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// The moved-from lock gets fd -1, so its destructor closes nothing and it tests false.
ProfileLock::ProfileLock(ProfileLock&& o) noexcept : in_process_(std::move(o.in_process_)), fd_(o.fd_) { o.fd_ = -1; }

ProfileLock& ProfileLock::operator=(ProfileLock&& o) noexcept {
    if (this != &o) {
        // This object's own lock is released before it takes over the other one.
        reset();
        in_process_ = std::move(o.in_process_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

ProfileLock::~ProfileLock() { reset(); }

void ProfileLock::reset() noexcept {
    // The file lock goes first: the next task of this process then finds it free.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_process_.reset();
}

std::string profile_lock_path() { return profile_file("lock"); }

// One LockWait covers both steps, so the queue and the file share one clock, one notice and one
// limit.
asio::awaitable<ProfileLock> lock_profile() {
    LockWait wait;
    AsyncMutex::Guard in_process;
    while (!(in_process = co_await in_process_profile_mutex().acquire_until(wait.next_check()))) wait.check();
    const std::string path = profile_lock_path();
    // The descriptor stays in FdCloser until the flock is taken, so a throw or a cancellation
    // closes it, and the mutex guard lets the next task of this process go.
    FdCloser file{open_lock_file(path)};
    wait.set_fd(file.fd);
    co_await wait_for_lock(wait, [&] { return take_flock(file.fd, path); });
    const int fd = file.fd;
    // The descriptor now belongs to the ProfileLock; the flock lasts as long as it stays open.
    file.fd = -1;
    ProfileLock lock(std::move(in_process), fd);
    // The cleanup runs only once the profile lock is held.
    after_first_hold();
    test_stop_point("profile-locked");
    co_return lock;
}

ProfileLock lock_profile_blocking() {
    // Refused before anything is taken, since blocking here would stall the tasks scheduled on
    // this worker thread.
    if (on_runtime_worker())
        throw Error("internal error: the profile lock was waited for by blocking a runtime worker thread");
    LockWait wait;
    AsyncMutex::Guard in_process;
    while (!(in_process = in_process_profile_mutex().acquire_blocking_until(wait.next_check()))) wait.check();
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    wait.set_fd(file.fd);
    wait_for_lock_blocking(wait, [&] { return take_flock(file.fd, path); });
    const int fd = file.fd;
    file.fd = -1;
    ProfileLock lock(std::move(in_process), fd);
    after_first_hold();
    test_stop_point("profile-locked");
    return lock;
}

ProfileByteLock& ProfileByteLock::operator=(ProfileByteLock&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void ProfileByteLock::reset() noexcept {
    // Closing the only descriptor of its open file description releases the lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// There is no in-process queue here: each call opens its own description, and record locks on
// separate descriptions exclude each other within one process too.
asio::awaitable<int> take_profile_byte(LockWait& wait, uint64_t offset) {
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    // From here the holder lookup goes through this descriptor.
    wait.set_fd(file.fd);
    co_await wait_for_lock(wait, [&] { return try_lock_byte(file.fd, offset, path); });
    const int fd = file.fd;
    file.fd = -1;
    // The caller owns the returned descriptor; closing it releases the byte.
    co_return fd;
}

int take_profile_byte_blocking(LockWait& wait, uint64_t offset) {
    const std::string path = profile_lock_path();
    FdCloser file{open_lock_file(path)};
    wait.set_fd(file.fd);
    wait_for_lock_blocking(wait, [&] { return try_lock_byte(file.fd, offset, path); });
    const int fd = file.fd;
    file.fd = -1;
    return fd;
}

ProfileByteLock lock_profile_byte(uint64_t offset) {
    // The wait's range is this one byte, so a notice names the process that holds it, not the
    // holder of the profile lock's flock.
    LockWait wait(LockFileRange{offset, 1});
    return ProfileByteLock(take_profile_byte_blocking(wait, offset));
}

RuntimeWorkerMark::RuntimeWorkerMark() noexcept { ++runtime_worker_depth; }
RuntimeWorkerMark::~RuntimeWorkerMark() { --runtime_worker_depth; }
bool on_runtime_worker() noexcept { return runtime_worker_depth > 0; }

}  // namespace velmora
