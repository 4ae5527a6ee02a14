/*
 * Implements the command-line helpers the entry point calls: the usage text, the VELMORA_STRICT
 * check that refuses non-anonymous transports, a scan for the --force-no-pcs flag, the exit for
 * builds without Tor, and process setup. The helpers that end the process print through err_line
 * and exit with the header's codes: 2 for usage or a missing transport, 3 for a strict refusal.
 * prepare_process fills any closed standard descriptor with /dev/null and ignores SIGPIPE, so
 * later writes to a closed peer return an error.
 */
#include "base/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/output.hpp"
#include "utf8.hpp"

namespace velmora {

const std::string& usage_text() {
    // A function-local static, so the text is built once, on the first call, and every caller gets
    // a reference to the same string.
    static const std::string text =
        "usage (set VELMORA_PROFILE to pick an identity):\n"
        "  velmora-demo listen  <bind-addr>            (direct TCP, fast)\n"
        "  velmora-demo connect <peer-addr> [message]   (direct TCP, fast)\n"
        "  velmora-demo tor-listen                      (anonymous, via Tor)\n"
        "  velmora-demo tor-connect <xxxx.onion> [message]\n"
        "  velmora-demo whoami                          (show your identity)\n"
        "  velmora-demo contacts                        (list pinned contacts)\n"
        "  velmora-demo history <contact>               (show a stored conversation)\n"
        "  velmora-demo verify  <contact>               (mark a contact verified)\n"
        "  velmora-demo remove  <contact>               (forget a contact + its history)\n"
        "  velmora-demo relay <bind-addr>               (run an oblivious store-and-forward relay)\n"
        "  velmora-demo send <relay> <passphrase> <msg> (deposit a message for an offline peer)\n"
        "  velmora-demo recv <relay> <passphrase>       (pull waiting messages)\n"
        "  velmora-demo dir-publish <relay> <onion> [ip:port]  (publish your address to contacts)\n"
        "  velmora-demo dir-lookup <relay> <contact>    (resolve a contact's address by identity)\n"
        "  velmora-demo dial <relay> <contact>          (resolve by identity AND connect)\n"
        "  velmora-demo invite-create                   (create a single-use invite to share)\n"
        "  velmora-demo invite-request <relay> <invite> <name>  (use an invite; add the creator)\n"
        "  velmora-demo invite-accept <relay>           (accept pending friend requests)\n"
        "  velmora-demo rotate <relay>                  (rotate your identity; notify contacts)\n"
        "  velmora-demo rotate-check <relay>            (apply contacts' identity rotations)\n"
        "  velmora-demo offline-send <relay> <contact> <msg>  (store-and-forward to an offline contact)\n"
        "  velmora-demo offline-poll <relay>            (deliver waiting messages; replenish prekeys)\n"
        "  velmora-demo gui [bind-addr]                  (browser chat UI; default 127.0.0.1:8088)\n";
    return text;
}

void print_usage_and_exit() {
    // The text's last line already ends in a newline; the usage is followed by one more.
    std::string text = usage_text();
    text.pop_back();
    err_line(text);
    std::fflush(stdout);
    std::exit(kExitUsage);
}

bool strict_mode_on() {
    const char* v = std::getenv("VELMORA_STRICT");
    if (v == nullptr) return false;
    std::string_view s(v);
    // A value that is not valid UTF-8 leaves strict mode off.
    if (!is_valid_utf8(s)) return false;
    // For example "1", "yes" and even "false" turn strict mode on; only "" and "0" leave it off.
    return !(s.empty() || s == "0");
}

void strict_guard(std::string_view transport) {
    if (!strict_mode_on()) return;
    err_line("VELMORA_STRICT is set: refusing the non-anonymous '" + std::string(transport) +
             "' transport (fail-closed).");
    err_line("Use the anonymous Tor path instead: tor-listen / tor-connect.");
    std::exit(kExitStrict);
}

bool has_force_no_pcs_flag(const std::vector<std::string>& args) {
    // Exact match anywhere in the list, argv[0] included; "--force-no-pcs=1" does not count.
    for (const auto& a : args)
        if (a == "--force-no-pcs") return true;
    return false;
}

void no_transport_exit() {
    err_line("This build has no Tor support.");
    err_line("Rebuild velmora-demo with the anonymous transport enabled to use tor-listen and tor-connect.");
    std::exit(kExitUsage);
}

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD fails only on a descriptor that is not open. Because the loop runs 0, 1, 2 in
        // order, every lower descriptor is already open when this one is checked.
        if (::fcntl(fd, F_GETFD) == -1) {
            // open() returns the lowest free descriptor: the closed one.
            int nfd = ::open("/dev/null", O_RDWR);
            // A descriptor other than the closed one is not needed and is closed again, so nothing
            // leaks.
            if (nfd >= 0 && nfd != fd) ::close(nfd);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velmora
