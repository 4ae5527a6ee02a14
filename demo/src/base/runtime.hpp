// The per-command asynchronous runtime: one Asio io_context run by a pool of
// worker threads for the life of one command.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velmora {

namespace asio = boost::asio;

// The number of CPUs this process may run on (at least 1).
size_t usable_cpu_count();

// TOKIO_WORKER_THREADS when it is a positive integer, else usable_cpu_count().
size_t runtime_worker_count();

// Threads for work that blocks (disk writes, fsync), so that it never holds
// up a worker thread of the runtime. One pool for the whole process, started
// on first use.
asio::thread_pool::executor_type runtime_blocking_executor();

// Runs `task` to completion on a fresh runtime and returns when it ends;
// rethrows the task's exception. Work still pending when the task ends is
// cancelled with the runtime.
void run_command_runtime(std::function<asio::awaitable<void>()> task);

}  // namespace velmora
