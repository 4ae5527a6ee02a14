// Test surroundings shared by the program's tests: a temporary directory,
// a fixture that runs each test inside one (every profile store is a file in
// the working directory), and a scoped environment variable.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/velmora-test.XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

// Runs each test in its own empty working directory.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path);
    }
    void TearDown() override { std::filesystem::current_path(old_); }
    const std::string& dir() const { return dir_.path; }

private:
    TempDir dir_;
    std::filesystem::path old_;
};

// Sets (or, with nullptr, unsets) a variable for the guard's life, then puts
// back what was there before.
struct EnvGuard {
    std::string name;
    std::optional<std::string> saved;
    EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        if (const char* old = ::getenv(name.c_str())) saved = old;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// While it lives, no regular file of this process can grow beyond `limit`
// bytes (RLIMIT_FSIZE, SIGXFSZ ignored): writes past it fail with EFBIG.
// Unlike permissions, this holds for root too. The default fails every
// sealed store (at least 32 bytes) while captured output still shows that
// something was printed.
struct FailFileWrites {
    rlimit saved{};
    struct sigaction saved_action {};
    explicit FailFileWrites(rlim_t limit = 16) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &saved_action);
        rlimit small = saved;
        small.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FailFileWrites() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &saved_action, nullptr);
    }
    FailFileWrites(const FailFileWrites&) = delete;
    FailFileWrites& operator=(const FailFileWrites&) = delete;
};

}  // namespace velmora::test
