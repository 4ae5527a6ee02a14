#!/usr/bin/env bash
# Identity rotation through a real relay: A rotates, B (who pinned A through
# an invite and verified it) re-pins with rotate-check, keeping the verified
# mark and the root; offline messages flow both ways before and after, the
# channel files move to the new key and what waited in A's outbox reaches B;
# a rotation cut off after its new key was kept completes with that same key;
# one that cannot keep its new key stops before any notice leaves.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export VELMORA_RELAY_POW=4
unset VELMORA_RELAY_KEY VELMORA_PROFILE VELMORA_STRICT
start_relay
mkdir A B C
T=120 # bound on any single client command
run() { (cd "$1" && shift && timeout "$T" "$BIN" "$@" </dev/null); }
fp_of() { run "$1" whoami | sed -n 's/^your identity:   //p'; }
DEAD="127.0.0.1:$(free_port)"
NO_ROTATIONS="no contact identity rotations pending."

A_FP=$(fp_of A)
run A invite-create >A/create.out
run B invite-request "$RELAY" "$(sed -n 3p A/create.out)" alice >/dev/null || fail "invite-request"
run A invite-accept "$RELAY" >/dev/null || fail "invite-accept"
run B verify alice >/dev/null || fail "verify"
# A pinned B under B's fingerprint text.
B_FP=$(fp_of B)
compact() { tr -d ' ' <<<"$1"; }
channel() { echo "$1/velmora-default-offline-$(compact "$2")-$(compact "$3").bin"; }

# both_ways TAG: one offline message each way through the relay, each
# collected by the other's poll. B's send needs one of A's prekeys.
both_ways() {
    expect_eq "$1: A sends" "✓ 1 message(s) deposited for '$B_FP' (delivered when they next poll)." \
        "$(run A offline-send "$RELAY" "$B_FP" "$1 from A" 2>&1)"
    expect_eq "$1: B sends" "✓ 1 message(s) deposited for 'alice' (delivered when they next poll)." \
        "$(run B offline-send "$RELAY" alice "$1 from B" 2>&1)"
    expect_eq "$1: B receives" "[alice] $1 from A
✓ 1 new message(s)." "$(run B offline-poll "$RELAY" 2>&1)"
    expect_eq "$1: A receives" "[$B_FP] $1 from B
✓ 1 new message(s)." "$(run A offline-poll "$RELAY" 2>&1)"
}

# ---- Nobody to tell: no relay is asked ----
C_FP=$(fp_of C)
run C rotate "$DEAD" >C/rotate.out 2>&1
expect_eq "no contacts: rotate status" 0 $?
C_NEW=$(fp_of C)
check "no contacts: a new identity" test "$C_NEW" != "$C_FP"
expect_eq "no contacts: rotate text" "✓ identity rotated to $C_NEW; 0 contact(s) notified.
  next: run 'dir-publish $DEAD <onion> [ip]' so contacts resolve your new key." "$(cat C/rotate.out)"
expect_eq "no contacts: rotate-check" "$NO_ROTATIONS" "$(run C rotate-check "$DEAD" 2>&1)"

# ---- Offline messages before the rotation ----
# The first polls publish each side's prekeys.
expect_eq "B's first poll" "no new messages." "$(run B offline-poll "$RELAY" 2>&1)"
expect_eq "A's first poll" "no new messages." "$(run A offline-poll "$RELAY" 2>&1)"
both_ways "before"
# A send stopped once its message was committed leaves it in the outbox.
(cd A && VELMORA_TEST_KILL_AT=send-committed timeout "$T" "$BIN" offline-send "$RELAY" "$B_FP" "from A's outbox" \
    --force-no-pcs </dev/null >/dev/null 2>&1)
expect_eq "left in A's outbox" 137 $?

# ---- A rotates, B re-pins ----
expect_eq "nothing pending before" "$NO_ROTATIONS" "$(run B rotate-check "$RELAY" 2>&1)"
run A rotate "$RELAY" >A/rotate.out 2>A/rotate.err
expect_eq "rotate status" 0 $?
A_NEW=$(fp_of A)
check "A has a new identity" test "$A_NEW" != "$A_FP"
check "no pending identity left" test ! -e A/velmora-default-identity-next.bin
expect_eq "rotate text" "✓ identity rotated to $A_NEW; 1 contact(s) notified.
  next: run 'dir-publish $RELAY <onion> [ip]' so contacts resolve your new key." "$(cat A/rotate.out)"
check "rotate: nothing left unsent" test ! -s A/rotate.err
check "A's channel under its new key" test -s "$(channel A "$A_NEW" "$B_FP")"
check "A's channel under its old key gone" test ! -e "$(channel A "$A_FP" "$B_FP")"
# The outbox went out under the old key, where B still looks.
expect_eq "B collects A's outbox before re-pinning" "[alice] from A's outbox
✓ 1 new message(s)." "$(run B offline-poll "$RELAY" 2>&1)"

run B rotate-check "$RELAY" >B/check.out 2>B/check.err
expect_eq "rotate-check status" 0 $?
expect_eq "rotate-check text" "🔄 'alice' rotated their identity → re-pinned to $A_NEW
--- applied 1 identity rotation(s); re-verify out-of-band if unsure ---" "$(cat B/check.out)"
expect_eq "B's contacts: new key, still verified" "pinned contacts (profile 'default'):
  alice  ->  $A_NEW  [✓ verified]" "$(run B contacts)"
expect_eq "a second rotate-check finds nothing" "$NO_ROTATIONS" "$(run B rotate-check "$RELAY" 2>&1)"
check "B's channel under A's new key" test -s "$(channel B "$B_FP" "$A_NEW")"
check "B's channel under A's old key gone" test ! -e "$(channel B "$B_FP" "$A_FP")"

# A's next poll publishes prekeys signed by its new key; then both ways again.
expect_eq "A's poll after rotating" "no new messages." "$(run A offline-poll "$RELAY" 2>&1)"
both_ways "after"

# The root is the same: A's record under its new key opens for B.
run A dir-publish "$RELAY" new.onion >/dev/null
expect_eq "lookup after the rotation" "📇 'alice' ($A_NEW) — current address(es):
   onion:  new.onion" "$(run B dir-lookup "$RELAY" alice)"

# ---- A rotation that cannot keep its new key tells nobody ----
# No file may grow past 0 bytes (root included); the signal is ignored so
# the write fails with an error instead of ending the process. The output
# goes through a pipe, which the limit does not touch.
(cd A && ulimit -f 0 && trap '' XFSZ && exec timeout "$T" "$BIN" rotate "$RELAY" 2>&1) | cat >A/nowrite.out
expect_eq "unwritable: status" 1 "${PIPESTATUS[0]}"
expect_eq "unwritable: error only" "error: cannot write the new identity to velmora-default-identity-next.bin" \
    "$(cat A/nowrite.out)"
expect_eq "unwritable: identity kept" "$A_NEW" "$(fp_of A)"
expect_eq "unwritable: no notice left" "$NO_ROTATIONS" "$(run B rotate-check "$RELAY" 2>&1)"

# ---- A rotation cut off after its new key was kept ----
run A rotate "$DEAD" >A/dead.out 2>A/dead.err
expect_eq "dead relay: status" 1 $?
check "dead relay: the relay's error" grep -q '^error: .*Connection refused' A/dead.err
expect_eq "dead relay: identity kept" "$A_NEW" "$(fp_of A)"
check "dead relay: new key kept aside" test -s A/velmora-default-identity-next.bin
# What the pending file holds, seen through a copy of the profile.
cp -r A A2
mv A2/velmora-default-identity-next.bin A2/velmora-default-identity.bin
PENDING=$(fp_of A2)
run A rotate "$RELAY" >A/resume.out 2>&1
expect_eq "resume: status" 0 $?
expect_eq "resume: same key as the one kept" "✓ identity rotated to $PENDING; 1 contact(s) notified." \
    "$(head -1 A/resume.out)"
expect_eq "resume: identity" "$PENDING" "$(fp_of A)"
expect_eq "resume: B follows" "🔄 'alice' rotated their identity → re-pinned to $PENDING
--- applied 1 identity rotation(s); re-verify out-of-band if unsure ---" "$(run B rotate-check "$RELAY" 2>&1)"
expect_eq "resume: A's poll" "no new messages." "$(run A offline-poll "$RELAY" 2>&1)"
both_ways "after the resumed rotation"
check "resume: only the channel of the new key is left" \
    test "$(ls A/velmora-default-offline-*-*.bin | grep -v -- -offline-spare-)" = "$(channel A "$PENDING" "$B_FP")"
check "resume: B's bundles A kept went over to the new key" \
    test "$(ls A/velmora-default-offline-spare-*.bin)" = "$(channel A "$PENDING" "$B_FP" | sed s/-offline-/-offline-spare-/)"

# ---- Messages waiting at a rotation ----
# B's message sealed to one of A's prekeys waits while A rotates: A keeps
# the secret handed out, and everything after it arrives too. A's message
# waits at its old key while B re-pins without polling first.
expect_eq "waiting: B sends pre" "✓ 1 message(s) deposited for 'alice' (delivered when they next poll)." \
    "$(run B offline-send "$RELAY" alice "pre" 2>&1)"
expect_eq "waiting: A sends pre" "✓ 1 message(s) deposited for '$B_FP' (delivered when they next poll)." \
    "$(run A offline-send "$RELAY" "$B_FP" "pre from A" 2>&1)"
run A rotate "$RELAY" >/dev/null 2>&1 || fail "waiting: rotate"
A_LAST=$(fp_of A)
expect_eq "waiting: B re-pins" "🔄 'alice' rotated their identity → re-pinned to $A_LAST
--- applied 1 identity rotation(s); re-verify out-of-band if unsure ---" "$(run B rotate-check "$RELAY" 2>&1)"
expect_eq "waiting: A gets pre" "[$B_FP] pre
✓ 1 new message(s)." "$(run A offline-poll "$RELAY" 2>&1)"
expect_eq "waiting: B gets A's pre" "[alice] pre from A
✓ 1 new message(s)." "$(run B offline-poll "$RELAY" 2>&1)"
for i in 1 2 3; do
    expect_eq "waiting: post$i" "✓ 1 message(s) deposited for 'alice' (delivered when they next poll)." \
        "$(run B offline-send "$RELAY" alice "post$i" 2>&1)"
done
expect_eq "waiting: A gets post1 to post3" "[$B_FP] post1
[$B_FP] post2
[$B_FP] post3
✓ 3 new message(s)." "$(run A offline-poll "$RELAY" 2>&1)"

kill "$RELAY_PID"
finish
