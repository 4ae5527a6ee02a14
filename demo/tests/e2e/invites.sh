#!/usr/bin/env bash
# Two profiles in two directories become contacts through single-use invites
# and a real relay, each way round: the texts of all three commands, the same
# safety emoji on both sides, the names each side pins, a second accept, and
# the refusals (bad invites, a relay that is down, an invites store that is
# damaged or cannot be written).
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export VELMORA_RELAY_POW=4
unset VELMORA_RELAY_KEY VELMORA_PROFILE VELMORA_STRICT
start_relay
mkdir A B C D E
T=120 # bound on any single client command
run() { (cd "$1" && shift && timeout "$T" "$BIN" "$@" </dev/null); }
line_after() { sed -n "s/^$2//p" "$1" | head -1; }
fp_of() { run "$1" whoami | sed -n 's/^your identity:   //p'; }

A_FP=$(fp_of A)
B_FP=$(fp_of B)

# ---- A invites B ----
run A invite-create >A/create.out 2>A/create.err
expect_eq "invite-create status" 0 $?
INVITE=$(sed -n 3p A/create.out)
expect_eq "invite-create text" "Share this single-use invite with ONE person (out-of-band — QR/link):

$INVITE

Then run:  velmora-demo invite-accept <relay>   (after they send a request)" "$(cat A/create.out)"
check "invite is 2688 lowercase hex digits" grep -Eqx '[0-9a-f]{2688}' <<<"$INVITE"
check "invite carries A's identity" test "${INVITE:0:16}" = "${A_FP// /}"

run B invite-request "$RELAY" "$INVITE" alice >B/request.out 2>B/request.err
expect_eq "invite-request status" 0 $?
B_EMOJI=$(line_after B/request.out "safety number (compare out-of-band to be sure it's really them): ")
expect_eq "invite-request text" "📌 new contact 'alice' pinned (trust-on-first-use, NOT yet verified)
    compare the safety emoji out-of-band, then run: velmora-demo verify \"alice\"
📌 added contact 'alice' ($A_FP)
safety number (compare out-of-band to be sure it's really them): $B_EMOJI
✓ friend request sent — they'll add you when they next run 'invite-accept'." "$(cat B/request.out)"
# Fields, not wc -w: without a UTF-8 locale wc counts no emoji as a word.
expect_eq "sixteen emoji" 16 "$(awk '{print NF}' <<<"$B_EMOJI")"

run A invite-accept "$RELAY" >A/accept.out 2>A/accept.err
expect_eq "invite-accept status" 0 $?
expect_eq "invite-accept text" "📌 new contact '$B_FP' pinned (trust-on-first-use, NOT yet verified)
    compare the safety emoji out-of-band, then run: velmora-demo verify \"$B_FP\"
✓ accepted '$B_FP' — safety number: $B_EMOJI
--- 1 new contact(s) added ---" "$(cat A/accept.out)"

expect_eq "A's contacts" "pinned contacts (profile 'default'):
  $B_FP  ->  $B_FP  [pinned (unverified)]" "$(run A contacts)"
expect_eq "B's contacts" "pinned contacts (profile 'default'):
  alice  ->  $A_FP  [pinned (unverified)]" "$(run B contacts)"

# The request stays on the relay and the invite stays pending: a second run
# finds the same requester again.
run A invite-accept "$RELAY" >A/accept2.out 2>&1
expect_eq "second invite-accept" "✓ known contact '$B_FP' — identity matches the pin (not yet verified)
    to verify: compare the safety emoji, then run: velmora-demo verify \"$B_FP\"
✓ accepted '$B_FP' — safety number: $B_EMOJI
--- 1 new contact(s) added ---" "$(cat A/accept2.out)"

# ---- B invites A; the invite arrives wrapped in white space, upper case ----
run B invite-create >B/create.out 2>&1
INVITE2=$(sed -n 3p B/create.out)
WRAPPED=$'  \n\t'"${INVITE2^^}"$'\n  '
run A invite-request "$RELAY" "$WRAPPED" bob >A/request.out 2>&1
expect_eq "wrapped upper-case invite status" 0 $?
A_EMOJI=$(line_after A/request.out "safety number (compare out-of-band to be sure it's really them): ")
check "A adds bob" grep -qxF "📌 added contact 'bob' ($B_FP)" A/request.out
run B invite-accept "$RELAY" >B/accept.out 2>&1
expect_eq "B accepts A" "📌 new contact '$A_FP' pinned (trust-on-first-use, NOT yet verified)
    compare the safety emoji out-of-band, then run: velmora-demo verify \"$A_FP\"
✓ accepted '$A_FP' — safety number: $A_EMOJI
--- 1 new contact(s) added ---" "$(cat B/accept.out)"
check "a new invite, a new root" test "$A_EMOJI" != "$B_EMOJI"
# Listed in byte order of the names.
expect_eq "A's contacts after both invites" "pinned contacts (profile 'default'):
$(printf '  %s  ->  %s  [pinned (unverified)]\n' "$B_FP" "$B_FP" bob "$B_FP" | LC_ALL=C sort)" "$(run A contacts)"

# ---- Invites that are refused pin nothing and send nothing ----
SIG_FLIPPED="${INVITE:0:2500}$(printf '%02x' $((0x${INVITE:2500:2} ^ 1)))${INVITE:2502}"
while IFS='|' read -r what text message; do
    run C invite-request "$RELAY" "$text" carol >C/bad.out 2>C/bad.err
    expect_eq "$what: status" 1 $?
    expect_eq "$what: message" "error: $message" "$(cat C/bad.err)"
    check "$what: prints nothing" test ! -s C/bad.out
done <<EOF
odd length|${INVITE:1}|invite is not valid hex
a letter g|g${INVITE:1}|invite is not valid hex
a non-ASCII character|é${INVITE:2}|invite is not valid hex
one byte short|${INVITE:2}|malformed invite
empty|  |malformed invite
signature changed|$SIG_FLIPPED|invalid invite (bad prekey signature — wrong/forged invite)
EOF
check "refused invites pin nothing" test ! -e C/velmora-default-contacts.bin
check "but the profile has its identity" test -s C/velmora-default-identity.bin

# A relay that is down fails the request after the creator is pinned.
DEAD="127.0.0.1:$(free_port)"
run C invite-request "$DEAD" "$INVITE" carol >C/dead.out 2>C/dead.err
expect_eq "dead relay status" 1 $?
check "dead relay error" grep -q '^error: .*Connection refused' C/dead.err
check "creator pinned all the same" grep -qxF "  carol  ->  $A_FP  [pinned (unverified)]" <(run C contacts)

# ---- The invites store ----
run D invite-accept "$RELAY" >D/none.out 2>&1
expect_eq "no store: nothing pending" "no pending invites for this profile (run 'invite-create' first)." \
    "$(cat D/none.out)"
head -c 300 /dev/urandom >D/velmora-default-invites.bin
cp D/velmora-default-invites.bin D/damaged.copy
DAMAGED="error: invites store velmora-default-invites.bin cannot be opened: damaged, or sealed under another device key; move it aside to start afresh"
for cmd in invite-create "invite-accept $RELAY"; do
    run D $cmd >D/damaged.out 2>D/damaged.err
    expect_eq "damaged store: $cmd status" 1 $?
    expect_eq "damaged store: $cmd message" "$DAMAGED" "$(cat D/damaged.err)"
    check "damaged store: $cmd leaves it as it was" cmp -s D/damaged.copy D/velmora-default-invites.bin
done

# A store that cannot be written fails invite-create, which shows no invite.
# The file size limit holds for root too; the signal is ignored so the write
# fails with an error instead of ending the process.
run E whoami >/dev/null
(cd E && ulimit -f 2 && trap '' XFSZ && exec timeout "$T" "$BIN" invite-create) >E/create.out 2>E/create.err
expect_eq "unwritable store status" 1 $?
expect_eq "unwritable store message" "error: cannot write invites store velmora-default-invites.bin" "$(cat E/create.err)"
check "unwritable store: no invite shown" test ! -s E/create.out
check "unwritable store: no file left" test ! -e E/velmora-default-invites.bin

kill "$RELAY_PID"
finish
