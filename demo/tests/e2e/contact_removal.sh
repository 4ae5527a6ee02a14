#!/usr/bin/env bash
# Removing a contact, from the command line and from the interface: the
# offline channel file goes with the contact unless another name holds the
# same person; a file that cannot be deleted is the answer's error, naming
# it; and the removal waits for the profile lock, so that a poll holding it
# that writes the history back is never undone by a removal that already
# ran. The lock is held by another process here, the way a poll holds it.
source "$(dirname "$0")/lib.sh"
require curl
use_pin "$@"
cd "$WORK"
clear_env
mkdir bin a
printf '#!/bin/sh\nexit 0\n' >bin/xdg-open
chmod +x bin/xdg-open
export PATH="$WORK/bin:$PATH"
T=60
run() { (cd a && timeout "$T" "$BIN" "$@" </dev/null); }

OWN=$(run whoami | sed -n 's/^your identity:   //p' | tr -d ' ')
KEY=$(head -c 32 /dev/urandom | xxd -p -c 64)
ROOT=$(head -c 32 /dev/urandom | xxd -p -c 64)
CHANNEL="a/velmora-default-offline-$OWN-${KEY:0:16}.bin"
pin() { (cd a && "$PIN" "$1" "$KEY" "$ROOT") >/dev/null || fail "pin $1"; }
names() { run contacts | sed -n 's/^  \(.*\)  ->  .*/\1/p' | tr '\n' ' '; }

# ---- the channel file goes with the last name of its person ----
pin bob
pin bobby  # the same person under a second name
echo channel >"$CHANNEL"
echo history >a/velmora-default-history-bob.bin
expect_eq "remove bob" "removed contact 'bob' and its message history." "$(run remove bob)"
check "bob's history is gone" test ! -e a/velmora-default-history-bob.bin
check "bobby still uses the channel" test -e "$CHANNEL"
expect_eq "remove bobby" "removed contact 'bobby' and its message history." "$(run remove bobby)"
check "the channel file went with the last name" test ! -e "$CHANNEL"
expect_eq "no contacts left" "" "$(names)"

# ---- the command waits for the lock; what the holder wrote is removed after ----
# hold_lock FILE: holds an flock on FILE until its standard input ends.
hold_lock() {
    python3 -c '
import fcntl, sys
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()' "$1"
}
pin bob
echo channel >"$CHANNEL"
mkfifo hold
hold_lock a/velmora-default-lock.bin <hold >held.out &
exec 7>hold
check "the lock is held" wait_for held.out held
# Not holding the pipe's writing end itself, or the holder never sees it close.
# A process waiting for the lock says so, naming the holder, after a second.
(cd a && VELMORA_TEST_LOCK_NOTICE_SECONDS=1 exec timeout "$T" "$BIN" remove bob </dev/null >remove.out 2>remove.err) 7>&- &
REMOVER=$!
check "remove waits in the lock" wait_for a/remove.err "waiting for another velmora-demo process (pid " 30
# The holder (a poll, say) writes the history and the channel back.
echo written-while-waiting >a/velmora-default-history-bob.bin
echo channel-while-waiting >"$CHANNEL"
exec 7>&-
wait_exit $REMOVER
expect_eq "remove after the lock: status" 0 $?
expect_eq "remove after the lock: text" "removed contact 'bob' and its message history." "$(cat a/remove.out)"
check "nothing written back survives: history" test ! -e a/velmora-default-history-bob.bin
check "nothing written back survives: channel" test ! -e "$CHANNEL"

# ---- the interface ----
PORT=$(free_port)
(cd a && exec "$BIN" gui "127.0.0.1:$PORT") >gui.out 2>gui.err 7>&- &
GUI=$!
for ((i = 0; i < 200; i++)); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/config" && break; sleep 0.05; done
remove_via_gui() { curl -s --max-time 120 --data-binary "$1" "http://127.0.0.1:$PORT/api/contact/remove"; }

# A channel file that cannot be deleted: the answer says the contact went
# and names the file that stayed.
pin bob
mkdir -p "$CHANNEL/inside"
expect_eq "undeletable channel file" \
    "{\"error\":\"removed contact 'bob', but cannot delete offline channel file ${CHANNEL#a/}: Is a directory (os error 21)\"}" \
    "$(remove_via_gui bob)"
rm -r "$CHANNEL"

# Waiting for the lock: the interface opens the lock file and keeps trying.
# (Its removal reads the history for the media it names: none here.)
pin bob
hold_lock a/velmora-default-lock.bin <hold >held2.out &
exec 7>hold
check "the lock is held again" wait_for held2.out held
remove_via_gui bob >gui-remove.out 7>&- &
REMOVER=$!
opened_lock() { ls -l "/proc/$GUI/fd" 2>/dev/null | grep -q 'velmora-default-lock.bin'; }
for ((i = 0; i < 300; i++)); do opened_lock && break; sleep 0.1; done
check "the interface waits for the lock" opened_lock
echo channel-while-waiting >"$CHANNEL"
exec 7>&-
wait_exit $REMOVER
expect_eq "interface removal after the lock" '{"removed":true}' "$(cat gui-remove.out)"
check "the channel written meanwhile is gone" test ! -e "$CHANNEL"
expect_eq "unknown afterwards" '{"error":"unknown contact"}' "$(remove_via_gui bob)"

kill $GUI
finish
