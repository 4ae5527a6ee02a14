// Seams for tests that prove from outside that a crash loses nothing. They
// do nothing unless their environment variable is set; nothing sets it but
// the tests.
//
// VELMORA_TEST_KILL_AT="<step>" or "<step>@<n>": the process kills itself
// with SIGKILL (no destructors, no flush, as a power cut or `kill -9` would)
// the n-th time (1 by default) it reaches the named step. The steps are
// named where they are marked: a test picks them from a seeded sequence, so
// a failing run repeats.
//
// Every store write (a whole-file replacement of write_file_atomic and the
// writes built on it, or a synced removal) is a step named "store-written",
// reached once the write is over whatever its outcome: "store-written@<n>"
// kills the process right after its n-th store write, between two writes.
//
// VELMORA_TEST_FAIL_WRITE="<n>" or "<n>:dirsync": the n-th store write of the
// process (counted from 1) fails with EIO. Plainly, it fails before anything
// is replaced (the file stays as it was, a removed file stays); with
// ":dirsync" the rename or removal takes and the directory's sync after it
// fails (written, durability unknown). The faulted write says so on
// standard error ("test: store write <n> fails", "... fails its directory
// sync"), so a test knows the operation reached it.
//
// VELMORA_TEST_HANDSHAKE_SECONDS="<n>": the live handshake's time limit
// (`listen` and `connect`) is n seconds instead of the real one, so a test of
// a peer that never answers need not wait the real limit out.
//
// VELMORA_TEST_RELAY_WAIT_SECONDS="<n>": a relay drops a connection idle for
// n seconds, and a client gives up on a reply not come in n seconds, instead
// of the real limits.
// VELMORA_TEST_STOP_AT="<step>": the process stops itself (SIGSTOP) the
// first time it reaches the named step, as a process suspended by its user
// or starved of the machine would, until a test sends it SIGCONT.
//
// VELMORA_TEST_LOCK_NOTICE_SECONDS="<n>", VELMORA_TEST_LOCK_WAIT_SECONDS="<n>":
// a wait for a lock of the profile says that it waits after n seconds, and
// gives up after n seconds, instead of the real times.
#pragma once

#include <chrono>
#include <string_view>

namespace velmora {

void test_kill_point(std::string_view step);
void test_stop_point(std::string_view step);

// How the test wants the store write being made to fail; counts it.
enum class StoreWriteFault { None, Fail, DirSync };
StoreWriteFault test_store_write_fault();

// `real`, or the whole seconds a test names in the environment variable
// `variable` (a positive number; anything else leaves `real`).
std::chrono::steady_clock::duration test_time_limit(const char* variable, std::chrono::steady_clock::duration real);

}  // namespace velmora
