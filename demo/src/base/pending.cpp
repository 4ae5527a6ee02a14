// Commands whose machinery is not in this build yet. Each fails with a clear
// message; remove an entry here when its command is implemented.
#include "base/commands.hpp"
#include "base/error.hpp"

namespace velmora {
namespace {
[[noreturn]] void not_built(const char* word) { throw Error(std::string("'") + word + "' is not built yet"); }
}  // namespace

void cmd_offline_send(const std::string&, const std::string&, const std::string&, bool) {
    not_built("offline-send");
}
void cmd_offline_poll(const std::string&) { not_built("offline-poll"); }

}  // namespace velmora
