// The profile's device key file: made once with mode 0600, never replaced,
// and a failure to read or store it is an error that names the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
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
        EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp")) << len;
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
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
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

}  // namespace
}  // namespace velmora
