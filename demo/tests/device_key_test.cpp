// The profile's device key file: made once with mode 0600, never replaced,
// and a failure to read or store it is an error that names the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/profile.hpp"

namespace velmora {
namespace {

class DeviceKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-devkey-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "key.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const Bytes& b) {
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    Bytes read() {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Every name in the directory but the key file's own: a temporary file
    // left behind.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().string() != path_) out.push_back(entry.path().filename().string());
        return out;
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(DeviceKeyFile, CreatedWithMode0600AndReusedAfterwards) {
    Secret<32> first = load_or_create_device_key(path_);
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(), Bytes(first.data(), first.data() + 32));
    Secret<32> second = load_or_create_device_key(path_);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(strays().empty());
}

TEST_F(DeviceKeyFile, WrongLengthsAreAnErrorAndLeftAloneA32ByteFileIsKept) {
    // Every store of the profile is sealed under the key this file should
    // hold: a new key written over it would orphan them all.
    for (size_t len : {0, 16, 31, 33, 100}) {
        write(Bytes(len, 0x77));
        try {
            (void)load_or_create_device_key(path_);
            ADD_FAILURE() << "a key file of " << len << " bytes was taken";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "device key file " + path_ +
                                                 " cannot be opened: damaged (a device key is exactly 32 bytes); "
                                                 "move it aside to start afresh");
        }
        EXPECT_EQ(read(), Bytes(len, 0x77)) << len;
        EXPECT_TRUE(strays().empty()) << len;
    }
    write(Bytes(32, 0x42));
    ::chmod(path_.c_str(), 0644);
    EXPECT_EQ(load_or_create_device_key(path_), Secret<32>(std::span<const uint8_t, 32>(Bytes(32, 0x42).data(), 32)));
}

TEST_F(DeviceKeyFile, KeyThatCannotBeStoredIsAnError) {
    // A key that reached no file would seal this run's stores under a key
    // no later run knows.
    // No file may grow past 16 bytes meanwhile (this holds for root too,
    // unlike permissions).
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct sigaction ignore {}, saved_action {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action);
    rlimit small = saved;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
        (void)load_or_create_device_key(path_);
        ADD_FAILURE() << "a key that was not stored was returned";
    } catch (const Error& e) {
        EXPECT_EQ(e.os_code(), EFBIG);
        EXPECT_EQ(std::string(e.what()), "cannot write device key file " + path_ + ": File too large (os error 27)");
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &saved_action, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(strays().empty());
}

TEST_F(DeviceKeyFile, UnreadableFileIsAnErrorAndLeftAlone) {
    // A directory where the key should be cannot be read as a file: the
    // profile's stores must not be orphaned by writing a new key over it.
    std::filesystem::create_directory(path_);
    try {
        (void)load_or_create_device_key(path_);
        ADD_FAILURE() << "a directory was taken for a key file";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read device key file " + path_ + ": Is a directory (os error 21)");
    }
    EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST_F(DeviceKeyFile, SixProcessesCreatingTheKeyAtOnceAllHoldTheKeyOnDisk) {
    // Each round six processes start together on a profile without a key
    // file; every one must end holding the key that is on disk, or what it
    // seals afterwards reads as damaged to every other run.
    constexpr int kProcesses = 6;
    constexpr int kRounds = 200;
    int rounds_lost = 0, rounds_other_key = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove(path_);
        int start[2], keys[2];
        ASSERT_EQ(::pipe(start), 0);
        ASSERT_EQ(::pipe(keys), 0);
        std::array<pid_t, kProcesses> children{};
        for (pid_t& child : children) {
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(start[1]);
                ::close(keys[0]);
                char go = 0;
                // All wait here until the parent closes the pipe.
                (void)!::read(start[0], &go, 1);
                uint8_t out[33] = {0};
                try {
                    const Secret<32> key = load_or_create_device_key(path_);
                    out[0] = 1;
                    std::copy(key.data(), key.data() + 32, out + 1);
                } catch (...) {
                }
                // One write of 33 bytes: atomic on a pipe.
                (void)!::write(keys[1], out, sizeof out);
                ::_exit(0);
            }
        }
        ::close(start[0]);
        ::close(keys[1]);
        ::close(start[1]);
        std::vector<Bytes> held;
        uint8_t in[33];
        for (int i = 0; i < kProcesses; ++i) {
            size_t got = 0;
            while (got < sizeof in) {
                const ssize_t n = ::read(keys[0], in + got, sizeof in - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got != sizeof in) break;
            if (in[0] == 1) held.emplace_back(in + 1, in + 33);
            else held.emplace_back();
        }
        ::close(keys[0]);
        for (pid_t child : children) ::waitpid(child, nullptr, 0);
        const Bytes on_disk = read();
        const bool failed = held.size() != kProcesses ||
                            std::any_of(held.begin(), held.end(), [](const Bytes& k) { return k.empty(); });
        const bool other_key = std::any_of(held.begin(), held.end(),
                                           [&](const Bytes& k) { return !k.empty() && k != on_disk; });
        if (failed || other_key || on_disk.size() != 32) ++rounds_lost;
        if (other_key) ++rounds_other_key;
        EXPECT_TRUE(strays().empty()) << "round " << round;
    }
    EXPECT_EQ(rounds_lost, 0) << rounds_lost << " of " << kRounds
                              << " rounds left a process without the key on disk (" << rounds_other_key
                              << " holding another key, the rest failing)";
}

}  // namespace
}  // namespace velmora
