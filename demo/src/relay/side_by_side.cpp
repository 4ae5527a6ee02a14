#include "relay/side_by_side.hpp"

#include "base/runtime.hpp"

namespace velmora {

// Four per core: the proof of work shares the cores whatever the number, and
// with more waiting at once the relay covers more of them with one write of
// its store (a 12 MiB upload at no proof of work: about a third less time).
size_t relay_requests_in_flight() { return 4 * usable_cpu_count(); }

}  // namespace velmora
