// The profile lock against other processes (a forked child stands in for a
// second program on the same profile; it uses only raw system calls) and
// against other tasks of this process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
