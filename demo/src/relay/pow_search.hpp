// The proof-of-work search of a relay request, spread over every core.
//
// One request's search is split into small blocks of counters that the
// threads of one process-wide pool take in turn; the first solution ends the
// search, and the counter it yields is the one a search on a single thread
// would find (so the request's bytes do not depend on how many threads ran).
// Searches of several requests at once are served one after another, each
// with every thread, so each finishes as early as it can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "crypto.hpp"

namespace velmora {

namespace asio = boost::asio;

// Counters one thread tries before it looks again whether the search is over:
// about 0.1 ms of one core's work, so threads stop at once when a solution is
// found and little work is spent past it.
inline constexpr uint64_t kPowBlockCounters = 4096;

// Threads of the search pool: the CPUs this process may run on.
size_t pow_search_threads();

// The first counter whose hash has at least `bits` leading zero bits, as
// hash.first_with_leading_zeros(bits) gives it; absent when there is none.
// The caller's task waits without holding a thread.
asio::awaitable<std::optional<uint64_t>> search_pow(Sha256CounterHash hash, unsigned bits);

}  // namespace velmora
