// The budget of media bytes that uploads hold at once: turns in the order
// asked, bytes given back with each lease, and a wait that runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gui/upload_budget.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class UploadBudgetTest : public ::testing::Test {
protected:
    // Asks for `bytes` as an upload named `name` would; the turn, or its
    // absence, is noted in `order` and the lease kept under the name.
    void ask(std::string name, uint64_t bytes, std::chrono::steady_clock::duration limit) {
        asio::co_spawn(
            ioc_,
            [this, name, bytes, limit]() -> asio::awaitable<void> {
                auto lease = co_await budget_->acquire(bytes, limit);
                order_.push_back(lease ? name : name + " gave up");
                if (lease) leases_.emplace(name, std::move(*lease));
            },
            asio::detached);
    }
    void settle() {
        ioc_.restart();
        ioc_.poll();
    }

    asio::io_context ioc_;
    std::shared_ptr<UploadBudget> budget_ = std::make_shared<UploadBudget>(10);
    std::vector<std::string> order_;
    std::map<std::string, UploadBudget::Lease> leases_;
};

TEST_F(UploadBudgetTest, TurnsComeInTheOrderAskedAndBytesComeBack) {
    ask("a", 6, 1h);
    settle();
    EXPECT_EQ(order_, std::vector<std::string>{"a"});
    EXPECT_EQ(budget_->in_use(), 6u);
    // b does not fit; c would, but never passes an upload that asked earlier.
    ask("b", 6, 1h);
    ask("c", 2, 1h);
    settle();
    EXPECT_EQ(order_, std::vector<std::string>{"a"});
    leases_.erase("a");
    settle();
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(budget_->in_use(), 8u);
    leases_.clear();
    EXPECT_EQ(budget_->in_use(), 0u);
    // More than the whole budget asks for all of it.
    ask("d", 1'000'000, 1h);
    settle();
    EXPECT_EQ(budget_->in_use(), 10u);
}

// An upload whose wait runs out leaves the queue, and those behind it that
// fit are not held up by it.
TEST_F(UploadBudgetTest, AWaitThatRunsOutLetsTheNextOneIn) {
    ask("a", 8, 1h);
    settle();
    ask("b", 10, 50ms);
    ask("c", 2, 1h);
    ioc_.restart();
    ioc_.run();  // until b has given up and c has its turn
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "b gave up", "c"}));
    EXPECT_EQ(budget_->in_use(), 10u);
    leases_.clear();
    EXPECT_EQ(budget_->in_use(), 0u);
}

// With room for small requests to pass, one that fits goes ahead of a large
// one waiting for room; a larger one that fits does not, and the large one
// keeps its place at the head.
TEST_F(UploadBudgetTest, SmallRequestsPassALargeOneThatWaits) {
    budget_ = std::make_shared<UploadBudget>(10, 2);
    ask("a", 6, 1h);
    ask("b", 6, 1h);  // waits for a
    ask("m", 3, 1h);  // not small: waits behind b
    ask("c", 2, 1h);
    ask("d", 2, 1h);
    ask("e", 2, 1h);  // small, but no room left
    settle();
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "c", "d"}));
    leases_.erase("c");
    leases_.erase("d");
    settle();
    // b does not fit yet; m would, but is no small one; e passes both.
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "c", "d", "e"}));
    leases_.erase("a");
    settle();
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "c", "d", "e", "b"}));
    leases_.erase("e");
    settle();
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "c", "d", "e", "b", "m"}));
}

}  // namespace
}  // namespace velmora
