#include "relay/pow_search.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace velmora {

namespace {

// Blocks of kPowBlockCounters counters cover [0, 2^64 - 1] exactly.
constexpr uint64_t kBlockCount = uint64_t{1} << 52;
static_assert(kPowBlockCounters << 52 == 0, "the blocks cover the counter range exactly");

// The waiting task's completion, resumed on its own executor (never on a
// pool thread), which it keeps running until then.
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(std::optional<uint64_t> result) && = 0;
};
template <class Handler>
struct Resume final : Completion {
    explicit Resume(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void complete(std::optional<uint64_t> result) && override {
        // The tracked executor travels inside the handler: once the handler
        // has run, the runtime may end and its context go at once, so this
        // search thread must hold nothing that reaches into it afterwards.
        const asio::any_io_executor target = asio::prefer(work, asio::execution::outstanding_work.untracked);
        asio::post(target, [h = std::move(handler), result, keep = std::move(work)]() mutable {
            std::move(h)(result);
        });
    }
    Handler handler;
    asio::any_io_executor work;
};

// Never destroyed: a search still running when the process ends (one at a
// difficulty no counter meets, say) must not hold up its exit.
asio::thread_pool& pow_pool() {
    static auto* pool = new asio::thread_pool(pow_search_threads());
    return *pool;
}

// One request's search, shared by the threads that help with it.
struct Search {
    Search(Sha256CounterHash h, unsigned b) : hash(std::move(h)), bits(b) {}
    const Sha256CounterHash hash;
    const unsigned bits;
    std::atomic<uint64_t> next_block{0};  // blocks are handed out in order
    std::atomic<bool> found{false};
    std::atomic<uint64_t> best{~uint64_t{0}};  // the lowest solution so far, once found
    std::atomic<size_t> active{0};             // threads inside the search
    std::atomic<bool> answered{false};
    std::unique_ptr<Completion> done;
};

void answer(Search& s) {
    std::optional<uint64_t> result;
    if (s.found) result = s.best.load();
    std::move(*s.done).complete(result);
    s.done.reset();
}

// A thread's part: blocks in turn until the search is over. It is over once
// a solution is known and every block below it has been searched (blocks are
// handed out in order, so a thread that draws a block above the solution
// draws no useful block after it), or when every block is taken. The thread
// that leaves last answers.
void help(const std::shared_ptr<Search>& s) {
    // Counted in before it draws a block, so that no block in progress is
    // overlooked by whoever leaves last.
    s->active.fetch_add(1);
    for (;;) {
        const uint64_t block = s->next_block.fetch_add(1);
        if (block >= kBlockCount) break;
        const uint64_t first = block * kPowBlockCounters;
        if (s->found && first > s->best) break;
        if (const auto c = s->hash.first_with_leading_zeros(s->bits, first, first + kPowBlockCounters - 1)) {
            uint64_t seen = s->best;
            while (*c < seen && !s->best.compare_exchange_weak(seen, *c)) {
            }
            s->found = true;
            break;
        }
    }
    if (s->active.fetch_sub(1) == 1 && !s->answered.exchange(true)) answer(*s);
}

}  // namespace

size_t pow_search_threads() { return usable_cpu_count(); }

asio::awaitable<std::optional<uint64_t>> search_pow(Sha256CounterHash hash, unsigned bits) {
    if (bits == 0 || bits > 256) co_return hash.first_with_leading_zeros(bits);
    const auto search = std::make_shared<Search>(std::move(hash), bits);
    // The initiation refers to the frame's handle rather than holding a
    // copy (g++ 12 may destroy a temporary of a co_await expression twice),
    // and copies it before the first helper starts: the search may end, and
    // this frame with it, before the last helper is posted.
    const std::shared_ptr<Search>* held = &search;
    const std::optional<uint64_t> found =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<uint64_t>)>(
            [held](auto handler) {
                const std::shared_ptr<Search> s = *held;
                s->done = std::make_unique<Resume<decltype(handler)>>(std::move(handler));
                for (size_t i = 0; i < pow_search_threads(); ++i) asio::post(pow_pool(), [s] { help(s); });
            },
            asio::use_awaitable);
    co_return found;
}

}  // namespace velmora
