// The profile lock against other processes (a forked child stands in for a
// second program on the same profile; it uses only raw system calls) and
// against other tasks of this process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/profile.hpp"
#include "base/profile_lock.hpp"
#include "base/runtime.hpp"
#include "test_env.hpp"

namespace velmora {
namespace {

using test::InTempDir;

// A child process that tries the lock file once without waiting and reports
// through its exit status: 0 when it got the lock, 1 when another held it.
int try_lock_in_child(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) ::_exit(2);
        ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that holds the lock file until a byte arrives on `release`, after
// writing one byte to `held` once it has it.
pid_t hold_lock_in_child(const std::string& path, int held, int release) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
        char byte = 'h';
        if (::write(held, &byte, 1) != 1) ::_exit(3);
        if (::read(release, &byte, 1) != 1) ::_exit(4);
        ::_exit(0);
    }
    return pid;
}

class ProfileLockTest : public InTempDir {};

TEST_F(ProfileLockTest, OtherProcessesWaitWhileHeldAndGetItAfterwards) {
    {
        ProfileLock lock = lock_profile_blocking();
        ASSERT_TRUE(lock);
        EXPECT_EQ(try_lock_in_child(profile_lock_path()), 1);
        // Closing another descriptor of the same file must not drop the
        // lock, as it would a POSIX record lock.
        const int other = ::open(profile_lock_path().c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        ::close(other);
        EXPECT_EQ(try_lock_in_child(profile_lock_path()), 1);
    }
    EXPECT_EQ(try_lock_in_child(profile_lock_path()), 0);
}

TEST_F(ProfileLockTest, AsyncWaiterKeepsTheRuntimeFreeAndTakesTheLockOnRelease) {
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = hold_lock_in_child(profile_lock_path(), held[1], release[0]);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);

    std::atomic<bool> got{false};
    std::atomic<int> ticks{0};
    // One worker: a waiter that blocked its thread would stop the ticker.
    test::EnvGuard workers("TOKIO_WORKER_THREADS", "1");
    std::thread releaser;
    run_command_runtime([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor);
                while (!got) {
                    ++ticks;
                    if (ticks == 20) {
                        // The waiter has had 20 ticks and still waits: release.
                        EXPECT_FALSE(got);
                        releaser = std::thread([&] { (void)::write(release[1], "r", 1); });
                    }
                    t.expires_after(std::chrono::milliseconds(2));
                    co_await t.async_wait(asio::use_awaitable);
                }
            },
            asio::detached);
        ProfileLock lock = co_await lock_profile();
        got = true;
        EXPECT_TRUE(lock);
        EXPECT_EQ(try_lock_in_child(profile_lock_path()), 1);
    });
    if (releaser.joinable()) releaser.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(ticks.load(), 20);
    for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

TEST_F(ProfileLockTest, TasksAndThreadsOfOneProcessHoldItOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    auto enter = [&] {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                ProfileLock lock = lock_profile_blocking();
                enter();
                std::this_thread::yield();
                --inside;
            }
            ++done;
        });
    }
    run_command_runtime([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> tasks{0};
        for (int i = 0; i < 4; ++i) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    for (int k = 0; k < 20; ++k) {
                        ProfileLock lock = co_await lock_profile();
                        enter();
                        asio::steady_timer t(co_await asio::this_coro::executor);
                        t.expires_after(std::chrono::microseconds(200));
                        co_await t.async_wait(asio::use_awaitable);
                        --inside;
                    }
                    ++tasks;
                },
                asio::detached);
        }
        asio::steady_timer t(ex);
        while (tasks < 4) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(most.load(), 1);
}

// A child that tries one byte of the lock file with an open-file-description
// lock, without waiting: 0 when it got it, 1 when another held it.
int try_byte_in_child(const std::string& path, off_t byte) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) ::_exit(2);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = byte;
        range.l_len = 1;
        ::_exit(::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that holds one byte of the lock file (an open-file-description
// lock) until a byte arrives on `release`, after writing one byte to `held`.
pid_t hold_byte_in_child(const std::string& path, off_t byte, int held, int release) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = byte;
        range.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &range) != 0) ::_exit(2);
        char c = 'h';
        if (::write(held, &c, 1) != 1) ::_exit(3);
        if (::read(release, &c, 1) != 1) ::_exit(4);
        ::_exit(0);
    }
    return pid;
}

// Another process holding a lock of the profile, for one test.
struct Holder {
    int held[2]{-1, -1}, release[2]{-1, -1};
    pid_t pid = -1;
    // No byte: the profile lock (flock); else that byte.
    explicit Holder(std::optional<off_t> byte = std::nullopt) {
        if (::pipe(held) != 0 || ::pipe(release) != 0) return;
        pid = byte ? hold_byte_in_child(profile_lock_path(), *byte, held[1], release[0])
                   : hold_lock_in_child(profile_lock_path(), held[1], release[0]);
        char c = 0;
        if (::read(held[0], &c, 1) != 1) pid = -1;
    }
    ~Holder() {
        (void)::write(release[1], "r", 1);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
    }
};

// What this process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() : path_(std::filesystem::absolute("stderr.txt").string()) {
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Each way of waiting for a lock of the profile, against a holder in another
// process that never lets go: it says once which process it waits for, then
// gives up with the error that says the same, without having taken anything.
TEST_F(ProfileLockTest, EveryWaitIsSaidOnceNamingTheHolderAndEndsAtTheLimit) {
    test::EnvGuard notice("VELMORA_TEST_LOCK_NOTICE_SECONDS", "1");
    test::EnvGuard limit("VELMORA_TEST_LOCK_WAIT_SECONDS", "2");
    const struct {
        const char* name;
        std::optional<off_t> byte;
        std::function<void()> wait;
    } cases[] = {
        {"blocking", std::nullopt, [] { (void)lock_profile_blocking(); }},
        {"asynchronous", std::nullopt,
         [] { run_command_runtime([]() -> asio::awaitable<void> { (void)co_await lock_profile(); }); }},
        {"byte", off_t{9}, [] { (void)lock_profile_byte(9); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Holder holder(c.byte);
        ASSERT_GT(holder.pid, 0);
        const std::string pid = "(pid " + std::to_string(holder.pid) + ")";
        std::string error;
        ErrorKind kind = ErrorKind::Other;
        StderrCapture captured;
        const auto start = std::chrono::steady_clock::now();
        try {
            c.wait();
        } catch (const std::exception& e) {
            error = e.what();
            kind = error_kind(e);
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        const std::string said = captured.text();
        EXPECT_EQ(said, "waiting for another velmora-demo process " + pid + " that is using this profile…\n");
        EXPECT_EQ(error, "gave up after 2 s waiting for another velmora-demo process " + pid +
                             " that is using this profile; nothing was changed");
        EXPECT_EQ(kind, ErrorKind::ProfileBusy);
        EXPECT_GE(waited, std::chrono::seconds(2));
        // The holder was never disturbed.
        if (c.byte)
            EXPECT_EQ(try_byte_in_child(profile_lock_path(), *c.byte), 1);
        else
            EXPECT_EQ(try_lock_in_child(profile_lock_path()), 1);
    }
    // Once the holder is gone the lock is free: nothing was left taken.
    EXPECT_EQ(try_lock_in_child(profile_lock_path()), 0);
    EXPECT_EQ(try_byte_in_child(profile_lock_path(), 9), 0);
}

// A wait shorter than the notice time says nothing.
TEST_F(ProfileLockTest, AShortWaitSaysNothing) {
    test::EnvGuard notice("VELMORA_TEST_LOCK_NOTICE_SECONDS", "5");
    std::string said;
    {
        auto holder = std::make_unique<Holder>();
        ASSERT_GT(holder->pid, 0);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            holder.reset();
        });
        StderrCapture captured;
        EXPECT_TRUE(lock_profile_blocking());
        releaser.join();
        said = captured.text();
    }
    EXPECT_EQ(said, "");
}

// Tasks of this process queued behind another task share the limit: the one
// that waits for the file and the ones queued behind it all end in time, and
// say so naming the other process.
TEST_F(ProfileLockTest, TasksQueuedInThisProcessEndAtTheLimitToo) {
    test::EnvGuard notice("VELMORA_TEST_LOCK_NOTICE_SECONDS", "1");
    test::EnvGuard limit("VELMORA_TEST_LOCK_WAIT_SECONDS", "2");
    Holder holder;
    ASSERT_GT(holder.pid, 0);
    std::atomic<int> busy{0}, ended{0};
    const auto start = std::chrono::steady_clock::now();
    run_command_runtime([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    try {
                        (void)co_await lock_profile();
                    } catch (const Error& e) {
                        if (e.kind() == ErrorKind::ProfileBusy &&
                            std::string(e.what()).find("(pid " + std::to_string(holder.pid) + ")") !=
                                std::string::npos)
                            ++busy;
                    }
                    ++ended;
                },
                asio::detached);
        }
        asio::steady_timer t(ex);
        while (ended < 3) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
    });
    EXPECT_EQ(busy.load(), 3);
    // One limit for all, not one after the other.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A task whose wait is cancelled (its request's client left) stops waiting
// at once, whether it waits for the file or behind another task of this
// process, and never gets the lock afterwards; the queue goes on without it.
TEST_F(ProfileLockTest, ACancelledWaitEndsAtOnceAndNeverHoldsTheLock) {
    using namespace asio::experimental::awaitable_operators;
    Holder holder;
    ASSERT_GT(holder.pid, 0);
    std::atomic<int> aborted{0}, got{0};
    run_command_runtime([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto strand = asio::make_strand(ex);
        // Two waiters: the first waits for the file, the second behind it.
        auto waiter = [&]() -> asio::awaitable<void> {
            asio::steady_timer gone(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            try {
                auto raced = co_await (lock_profile() || gone.async_wait(asio::use_awaitable));
                if (raced.index() == 0) ++got;
            } catch (const std::exception&) {
            }
            ++aborted;
        };
        asio::co_spawn(strand, waiter(), asio::detached);
        asio::co_spawn(strand, waiter(), asio::detached);
        asio::steady_timer t(ex);
        const auto start = std::chrono::steady_clock::now();
        while (aborted < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(aborted.load(), 2);
        // Released now: a cancelled waiter that stayed queued would take it.
        (void)::write(holder.release[1], "r", 1);
        ProfileLock lock = co_await lock_profile();
        EXPECT_TRUE(lock);
        EXPECT_EQ(try_lock_in_child(profile_lock_path()), 1);
    });
    EXPECT_EQ(got.load(), 0);
}

// The holder named is the process that holds the very lock waited for.
TEST_F(ProfileLockTest, TheHolderIsFoundForTheLockWaitedFor) {
    Holder whole;
    Holder byte(off_t{12});
    ASSERT_GT(whole.pid, 0);
    ASSERT_GT(byte.pid, 0);
    const int fd = ::open(profile_lock_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lock_file_holder(fd, std::nullopt), whole.pid);
    EXPECT_EQ(lock_file_holder(fd, LockFileRange{12, 1}), byte.pid);
    EXPECT_EQ(lock_file_holder(fd, LockFileRange{0, 20}), byte.pid);
    EXPECT_EQ(lock_file_holder(fd, LockFileRange{13, 1}), std::nullopt);
    ::close(fd);
}

// A holder of the profile lock may take a byte lock (histories do) without
// waiting on itself; other processes wait for that byte only.
TEST_F(ProfileLockTest, ByteLocksHoldAgainstOtherProcessesBesideTheProfileLock) {
    ProfileLock profile = lock_profile_blocking();
    {
        ProfileByteLock byte = lock_profile_byte(7);
        ASSERT_TRUE(byte);
        EXPECT_EQ(try_byte_in_child(profile_lock_path(), 7), 1);
        EXPECT_EQ(try_byte_in_child(profile_lock_path(), 8), 0);
        EXPECT_EQ(try_lock_in_child(profile_lock_path()), 1) << "the profile lock still stands";
    }
    EXPECT_EQ(try_byte_in_child(profile_lock_path(), 7), 0);
    profile.reset();
    EXPECT_EQ(try_lock_in_child(profile_lock_path()), 0);
}

// Waiting by blocking on a runtime's worker would hold up every task there
// (the holder's among them): refused at once.
TEST_F(ProfileLockTest, TheBlockingFormRefusesARuntimeWorkerThread) {
    std::string error;
    run_command_runtime([&]() -> asio::awaitable<void> {
        try {
            (void)lock_profile_blocking();
        } catch (const std::exception& e) {
            error = e.what();
        }
        co_return;
    });
    EXPECT_NE(error.find("blocking a runtime worker"), std::string::npos) << error;
    EXPECT_TRUE(lock_profile_blocking()) << "outside a runtime it is taken";
}

// What a killed writer left: removed when its process is gone, kept while
// it runs (it is about to rename it) and when it belongs to another profile.
TEST_F(ProfileLockTest, TemporaryFilesOfDeadWritersGoWhenTheLockIsFirstTaken) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string d = std::to_string(dead), me = std::to_string(::getpid());
    const std::string p = "velmora-" + profile_name() + "-";
    const struct {
        std::string name;
        bool stays;
    } files[] = {
        {p + "contacts.bin." + d + "-0.tmp", false},
        {p + "history-bob.bin." + d + "-12.tmp", false},
        {p + "contacts.bin." + me + "-3.tmp", true},
        {p + "contacts.bin.1-3.tmp", true},  // init never ends
        {"velmora-other-contacts.bin." + d + "-0.tmp", true},
        {p + "contacts.bin", true},
        {p + "odd." + d + ".tmp", true},
    };
    for (const auto& f : files) ASSERT_TRUE(write_file_atomic(f.name, Bytes{1}));
    remove_stale_temporary_files();
    for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(f.name), f.stays) << f.name;
}

}  // namespace
}  // namespace velmora
