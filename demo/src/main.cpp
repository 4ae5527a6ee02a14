// Entry point: collects the arguments, dispatches the command word and turns
// the command's outcome into an exit status (0 ok, 1 failed, 2 usage or no
// transport, 3 refused by strict mode).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cli.hpp"
#include "base/commands.hpp"
#include "base/error.hpp"
#include "base/output.hpp"
#include "base/profile.hpp"
#include "base/runtime.hpp"
#include "stores/stores.hpp"
#include "utf8.hpp"

namespace velmora {
namespace {

// The process arguments as main_body collects them: all[0] is the program name, all[1] the command
// word, and the command's own arguments follow, so argument n lives at all[n + 1].
struct Args {
    std::vector<std::string> all;
    // The n-th argument after the command word (1-based), or absent.
    std::optional<std::string> arg(size_t n) const {
        // Index n + 1 must exist. For example, "velmora-demo gui" has size 2, so arg(1) asks for
        // index 2, comes back absent, and gui falls back to its default address.
        return n + 1 < all.size() ? std::optional<std::string>(all[n + 1]) : std::nullopt;
    }
    // There is no bounds check here; it relies on main_body having compared the argument count
    // with the row's min_args before calling run.
    const std::string& at(size_t n) const { return all[n + 1]; }
};

// Loads the identity, creating one if the profile has none, then prints the profile name, the
// grouped fingerprint and the full public key in hex.
void whoami() {
    Identity id = load_or_create_identity();
    out_line("profile:         " + profile_name());
    out_line("your identity:   " + fingerprint_groups(id.public_key()));
    out_line("full public key: " + to_hex(id.public_key()));
}

// strict_guard is called first, so it acts before any identity is loaded or created.
void listen_branch(const std::string& bind_addr) {
    strict_guard("listen");
    Identity id = load_or_create_identity();
    // Every peer is pinned into the contacts file: a damaged one stops the
    // command before any peer is accepted.
    (void)load_contacts();
    out_line("your identity: " + fingerprint_groups(id.public_key()));
    run_command_runtime([&]() { return listen_for_peers(bind_addr, id); });
}

// One row of the dispatch table. min_args counts only the arguments after the command word, while
// run receives the whole Args.
struct Command {
    const char* word;
    size_t min_args;
    void (*run)(const Args&);
};

// main_body searches this table in order. Row 0 must stay "gui", because it is also what runs when
// no command word is given.
const Command kCommands[] = {
    {"gui", 0, [](const Args& a) { cmd_gui(a.arg(1).value_or("127.0.0.1:8088")); }},
    {"listen", 1, [](const Args& a) { listen_branch(a.at(1)); }},
    {"connect", 1, [](const Args& a) { cmd_connect(a.at(1), a.arg(2).value_or("")); }},
    {"tor-listen", 0, [](const Args&) { no_transport_exit(); }},
    {"tor-connect", 1, [](const Args&) { no_transport_exit(); }},
    {"whoami", 0, [](const Args&) { whoami(); }},
    {"contacts", 0, [](const Args&) { cmd_contacts(); }},
    {"history", 1, [](const Args& a) { cmd_history(a.at(1)); }},
    {"verify", 1, [](const Args& a) { cmd_verify(a.at(1)); }},
    {"remove", 1, [](const Args& a) { cmd_remove(a.at(1)); }},
    {"relay", 1, [](const Args& a) { cmd_relay(a.at(1)); }},
    {"send", 3, [](const Args& a) { cmd_send(a.at(1), a.at(2), a.at(3)); }},
    {"recv", 2, [](const Args& a) { cmd_recv(a.at(1), a.at(2)); }},
    {"dir-publish", 2, [](const Args& a) { cmd_dir_publish(a.at(1), a.at(2), a.arg(3)); }},
    {"dir-lookup", 2, [](const Args& a) { cmd_dir_lookup(a.at(1), a.at(2)); }},
    {"dial", 2, [](const Args& a) { cmd_dial(a.at(1), a.at(2)); }},
    {"invite-create", 0, [](const Args&) { cmd_invite_create(); }},
    {"invite-request", 3, [](const Args& a) { cmd_invite_request(a.at(1), a.at(2), a.at(3)); }},
    {"invite-accept", 1, [](const Args& a) { cmd_invite_accept(a.at(1)); }},
    {"rotate", 1, [](const Args& a) { cmd_rotate(a.at(1)); }},
    {"rotate-check", 1, [](const Args& a) { cmd_rotate_check(a.at(1)); }},
    {"offline-send", 3,
     [](const Args& a) { cmd_offline_send(a.at(1), a.at(2), a.at(3), has_force_no_pcs_flag(a.all)); }},
    {"offline-poll", 1, [](const Args& a) { cmd_offline_poll(a.at(1)); }},
};

int main_body(int argc, char** argv) {
    Args args;
    for (int i = 0; i < argc; ++i) {
        std::string a(argv[i]);
        // Arguments are text; one that is not UTF-8 never reaches a command.
        if (i > 0 && !is_valid_utf8(std::string_view(a))) print_usage_and_exit();
        args.all.push_back(std::move(a));
    }
    // When argc is 0, a placeholder program name fills index 0, so the command word is still
    // looked for at index 1.
    if (args.all.empty()) args.all.emplace_back("velmora-demo");

    const Command* command = nullptr;
    if (args.all.size() < 2) {
        command = &kCommands[0];  // no command word: the browser interface
    } else {
        for (const auto& c : kCommands) {
            if (args.all[1] == c.word) {
                command = &c;
                break;
            }
        }
        // Here size is at least 2, so size - 2 cannot wrap. For example, "velmora-demo send r
        // alice" has size 4, and 4 - 2 = 2 is below send's 3, so usage is printed.
        if (command == nullptr || args.all.size() - 2 < command->min_args) print_usage_and_exit();
    }
    try {
        // Any std::exception a command throws becomes one "error:" line with its chain, and the
        // exit status kExitFailure.
        command->run(args);
    } catch (const std::exception& e) {
        err_line("error: " + error_chain_text(e));
        return kExitFailure;
    }
    return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    velmora::prepare_process();
    int status = velmora::main_body(argc, argv);
    // Both streams are flushed before the status is returned.
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
