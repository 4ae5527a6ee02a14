// The per-command runtime: its worker count setting and how a task's outcome
// comes back to the caller.
#include <gtest/gtest.h>


#include "base/error.hpp"
#include "base/runtime.hpp"
#include "test_env.hpp"

namespace velmora {
namespace {

struct WorkerEnv : test::EnvGuard {
    explicit WorkerEnv(const char* value) : EnvGuard("TOKIO_WORKER_THREADS", value) {}
};

// With the variable unset, the count is taken as the default. Only a plain positive decimal
// overrides it: zero, a negative, an empty value, a leading space or trailing characters all fall
// back to that default.
TEST(Runtime, WorkerCountFromTheEnvironment) {
    size_t cpus = 0;
    {
        WorkerEnv env(nullptr);
        cpus = runtime_worker_count();
    }
    EXPECT_GE(cpus, 1u);
    struct Case {
        const char* value;
        size_t expected;
    } cases[] = {{"3", 3}, {"1", 1}, {"0", cpus}, {"-2", cpus}, {"abc", cpus}, {"", cpus}, {" 4", cpus}, {"4x", cpus}};
    for (const auto& c : cases) {
        WorkerEnv env(c.value);
        EXPECT_EQ(runtime_worker_count(), c.expected) << "'" << c.value << "'";
    }
}

// An exception thrown inside the task comes back out of `run_command_runtime` with its context.
// The chain text joins the context and the OS error with ": ".
TEST(Runtime, TaskOutcomeReachesTheCaller) {
    WorkerEnv env("2");
    int ran = 0;
    run_command_runtime([&]() -> asio::awaitable<void> {
        ++ran;
        co_return;
    });
    EXPECT_EQ(ran, 1);
    try {
        run_command_runtime([]() -> asio::awaitable<void> {
            try {
                throw os_error(ECONNREFUSED);
            } catch (...) {
                rethrow_with_context("connecting to 127.0.0.1:1");
            }
            co_return;
        });
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain_text(e), "connecting to 127.0.0.1:1: Connection refused (os error 111)");
    }
}

}  // namespace
}  // namespace velmora
