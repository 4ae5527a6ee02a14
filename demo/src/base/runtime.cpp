/*
 * Sizes and runs a per-command Asio runtime. The worker count comes from an environment variable,
 * or else from the CPU affinity mask. run_command_runtime spawns the task on a fresh io_context
 * and runs it on that many marked threads. It blocks the caller until the task's completion
 * handler fires, then stops the context, joins the threads and rethrows any failure. A static
 * four-thread pool serves blocking work for the whole process.
 */
#include "base/runtime.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/profile_lock.hpp"

namespace velmora {

size_t runtime_worker_count() {
    if (const char* v = std::getenv("TOKIO_WORKER_THREADS")) {
        std::string s(v);
        // Only 1 to 6 decimal digits are accepted, so stoul cannot throw; "0", a sign, spaces or a
        // longer value fall back to the CPU count.
        bool digits = !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            unsigned long n = std::stoul(s);
            if (n > 0) return n;
        }
    }
    return usable_cpu_count();
}

size_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the CPUs this process may run on; failing that,
    // hardware_concurrency, and 1 when it reports 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? hc : 1;
}

namespace {
// Enough for the few blocking jobs a command has in flight at once.
constexpr size_t kBlockingThreads = 4;
}  // namespace

asio::thread_pool::executor_type runtime_blocking_executor() {
    static asio::thread_pool pool(kBlockingThreads);
    return pool.get_executor();
}

void run_command_runtime(std::function<asio::awaitable<void>()> task) {
    const size_t workers = runtime_worker_count();
    asio::io_context ioc(static_cast<int>(workers));
    // The guard keeps run() from returning while the queue is briefly empty.
    auto guard = asio::make_work_guard(ioc);

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
    // The handler runs on a worker and publishes the outcome under the mutex before it wakes the
    // waiting caller.
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
        std::lock_guard lock(m);
        failure = e;
        done = true;
        cv.notify_all();
    });

    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
        for (size_t i = 0; i < workers; ++i)
            threads.emplace_back([&ioc] {
                // Marks the thread so that lock_profile_blocking refuses to block it.
                const RuntimeWorkerMark worker;
                ioc.run();
            });
    } catch (const std::system_error& e) {
        // Too many workers asked for: stop the ones that started, then fail
        // the command rather than the process.
        guard.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        throw Error("cannot start the runtime's worker threads: " + std::string(e.what()));
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
    guard.reset();
    // stop makes run() return even with handlers still pending, so the join does not wait for
    // leftover work.
    ioc.stop();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora
