// Independent requests side by side: results in input order, never more
// in flight than the limit, and after a failure no new start, the lowest
// failing index reported and every request that ran counted.
#include "relay/side_by_side.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "base/runtime.hpp"
#include "test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(std::function<asio::awaitable<T>()> task) {
    std::optional<T> out;
    run_command_runtime([&]() -> asio::awaitable<void> { out.emplace(co_await task()); });
    return std::move(*out);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Counts the requests in flight and the most there were at once.
struct Gauge {
    std::atomic<int> now{0}, most{0}, started{0};
    void enter() {
        ++started;
        const int n = ++now;
        int m = most;
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
    }
    void leave() { --now; }
};

TEST(SideBySide, ResultsInInputOrderAndNeverMoreThanTheLimitAtOnce) {
    test::EnvGuard workers("TOKIO_WORKER_THREADS", "4");
    for (const size_t limit : {size_t{1}, size_t{3}, size_t{8}}) {
        Gauge gauge;
        auto outcome = run<SideBySideOutcome<size_t>>([&]() {
            return side_by_side(
                40,
                [&](size_t i) -> asio::awaitable<size_t> {
                    gauge.enter();
                    // Waits (for a while at most) until `limit` are in
                    // flight, or the last has started: a helper that ran them
                    // one after another would show here.
                    for (int k = 0; k < 2000 && gauge.now < static_cast<int>(limit) && gauge.started < 40; ++k)
                        co_await pause(1ms);
                    // Later requests often finish first.
                    co_await pause(std::chrono::milliseconds((i * 7) % 5));
                    gauge.leave();
                    co_return i * i;
                },
                limit);
        });
        SCOPED_TRACE(limit);
        EXPECT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.succeeded, 40u);
        ASSERT_EQ(outcome.results.size(), 40u);
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(outcome.results[i], i * i) << i;
        EXPECT_EQ(gauge.most, static_cast<int>(limit));
    }
}

TEST(SideBySide, AfterAFailureNothingStartsAndTheLowestFailureIsReported) {
    // Four at once: 0 to 3 start together; 3 fails at once, 1 a little
    // later, 0 and 2 succeed later still. Nothing after 3 starts.
    Gauge gauge;
    auto outcome = run<SideBySideOutcome<void>>([&]() {
        return side_by_side(
            30,
            [&](size_t i) -> asio::awaitable<void> {
                gauge.enter();
                if (i == 3) throw std::runtime_error("three");
                co_await pause(i == 1 ? 5ms : 20ms);
                if (i == 1) throw std::runtime_error("one");
                gauge.leave();
            },
            4);
    });
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(gauge.started, 4);
    EXPECT_EQ(outcome.failed_at, 1u);
    try {
        std::rethrow_exception(outcome.failure);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "one");
    }
    // The two that were in flight when 3 failed ran to their end and count.
    EXPECT_EQ(outcome.succeeded, 2u);
    EXPECT_TRUE(outcome.results[0].has_value());
    EXPECT_FALSE(outcome.results[1].has_value());
    EXPECT_TRUE(outcome.results[2].has_value());
    EXPECT_FALSE(outcome.results[3].has_value());
    EXPECT_FALSE(outcome.results[4].has_value());
}

// Requests that finish without ever waiting (a refused connection, say)
// may end the whole batch while its lanes are still being started: nothing
// of the batch may be used after that.
TEST(SideBySide, RequestsThatFinishAtOnceEndTheBatchCleanly) {
    run<int>([]() -> asio::awaitable<int> {
        for (int round = 0; round < 200; ++round) {
            for (size_t count : {size_t{1}, size_t{2}, size_t{8}}) {
                auto outcome = co_await side_by_side(count, [](size_t i) -> asio::awaitable<size_t> { co_return i; });
                EXPECT_TRUE(outcome.ok());
                EXPECT_EQ(outcome.succeeded, count);
                for (size_t i = 0; i < count; ++i) EXPECT_EQ(outcome.results[i], i);
            }
        }
        co_return 0;
    });
}

TEST(SideBySide, NothingToDo) {
    auto outcome = run<SideBySideOutcome<int>>([]() {
        return side_by_side(0, [](size_t) -> asio::awaitable<int> { co_return 1; });
    });
    EXPECT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_EQ(outcome.succeeded, 0u);
}

}  // namespace
}  // namespace velmora
