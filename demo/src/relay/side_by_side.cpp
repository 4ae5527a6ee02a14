#include "relay/side_by_side.hpp"

#include "base/runtime.hpp"

namespace velmora {

size_t relay_requests_in_flight() { return usable_cpu_count(); }

}  // namespace velmora
