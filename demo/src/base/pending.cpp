// Commands whose machinery is not in this build yet. Each fails with a clear
// message; remove an entry here when its command is implemented.
#include "base/commands.hpp"
#include "base/error.hpp"

namespace velmora {
namespace {
[[noreturn]] void not_built(const char* word) { throw Error(std::string("'") + word + "' is not built yet"); }
}  // namespace

void cmd_gui(const std::string&) { not_built("gui"); }
void cmd_dir_publish(const std::string&, const std::string&, const std::optional<std::string>&) {
    not_built("dir-publish");
}
void cmd_dir_lookup(const std::string&, const std::string&) { not_built("dir-lookup"); }
void cmd_dial(const std::string&, const std::string&) { not_built("dial"); }
void cmd_invite_create() { not_built("invite-create"); }
void cmd_invite_request(const std::string&, const std::string&, const std::string&) { not_built("invite-request"); }
void cmd_invite_accept(const std::string&) { not_built("invite-accept"); }
void cmd_rotate(const std::string&) { not_built("rotate"); }
void cmd_rotate_check(const std::string&) { not_built("rotate-check"); }

}  // namespace velmora
