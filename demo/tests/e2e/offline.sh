#!/usr/bin/env bash
# Offline messages between two real profiles in two directories through a
# real relay: prekeys published by a poll, sends and polls with their exact
# texts, a relay that is down or refuses, --force-no-pcs without prekeys, an
# over-long message, and a damaged channel file. The two profiles become
# contacts through the test fixture (one shared pairwise root).
source "$(dirname "$0")/lib.sh"
use_pin "$@"
cd "$WORK"

export VELMORA_RELAY_POW=4
clear_env
T=120
mkdir a b

# wait_count FILE TEXT N: until exactly N lines of FILE hold TEXT (a relay
# logs a request just after its reply, so a client may end first).
wait_count() {
    local i
    for ((i = 0; i < 200; i++)); do
        [[ $(grep -cF -- "$2" "$1" 2>/dev/null) == "$3" ]] && return 0
        sleep 0.1
    done
    echo "expected $3 lines with '$2' in $1, found $(grep -cF -- "$2" "$1")" >&2
    return 1
}

# alice lives in a, bob in b.
profile_dir() { if [[ $1 == bob ]]; then echo b; else echo a; fi; }

P=$(free_port)
RELAY=127.0.0.1:$P
relay_up relay "$P"

KA=$(public_key alice)
KB=$(public_key bob)
ROOT=$(python3 -c 'import os; print(os.urandom(32).hex())')
(cd a && VELMORA_PROFILE=alice "$PIN" bob "$KB" "$ROOT") >pin-a.out
expect_eq "fixture pins bob" 0 $?
(cd b && VELMORA_PROFILE=bob "$PIN" alice "$KA" "$ROOT") >pin-b.out
expect_eq "fixture pins alice" 0 $?
CHANNEL_A=a/velmora-alice-offline-${KA:0:16}-${KB:0:16}.bin

# --- Prekeys, a send, a poll ------------------------------------------------
as bob offline-poll "$RELAY" >poll0.out 2>poll0.err
expect_eq "first poll status" 0 $?
expect_eq "first poll output" "no new messages." "$(cat poll0.out)"
check "first poll quiet on stderr" test ! -s poll0.err
check "bob published ten sealed bundles" wait_count relay.out "(1332 opaque bytes)" 10

as alice offline-send "$RELAY" bob hi >send1.out 2>send1.err
expect_eq "send status" 0 $?
expect_eq "send output" "✓ 1 message(s) deposited for 'bob' (delivered when they next poll)." "$(cat send1.out)"
check "send quiet on stderr" test ! -s send1.err
# One bundle used, the nine others kept beside alice's channel for her next
# sends: nothing went back to the relay.
SPARES_A=a/velmora-alice-offline-spare-${KA:0:16}-${KB:0:16}.bin
check "unused bundles are kept" test -s "$SPARES_A"
check "nothing deposited back" test "$(grep -c '(1332 opaque bytes)' relay.out)" -eq 10

as bob offline-poll "$RELAY" >poll1.out 2>&1
expect_eq "poll shows the message" "[alice] hi
✓ 1 new message(s)." "$(cat poll1.out)"

as alice offline-send "$RELAY" bob "second one" >/dev/null 2>&1
expect_eq "second send status" 0 $?
as bob offline-poll "$RELAY" >poll2.out 2>&1
expect_eq "second poll" "[alice] second one
✓ 1 new message(s)." "$(cat poll2.out)"
as bob offline-poll "$RELAY" >poll3.out 2>&1
expect_eq "nothing twice" "no new messages." "$(cat poll3.out)"

as bob history alice | sed 's/\[[^]]*UTC\]/[T]/' >hist-b.out
expect_eq "bob's history" "conversation with 'alice' (2 message(s)):
  [T] peer> hi
  [T] peer> second one" "$(cat hist-b.out)"
as alice history bob | sed 's/\[[^]]*UTC\]/[T]/' >hist-a.out
expect_eq "alice's history" "conversation with 'bob' (2 message(s)):
  [T] you> hi
  [T] you> second one" "$(cat hist-a.out)"

# --- The relay down: an outage is no missing prekey -------------------------
relay_down "$RELAY_PID"
before=$(sha256sum <"$CHANNEL_A")
for force in "" --force-no-pcs; do
    as alice offline-send "$RELAY" bob "while down" $force >down.out 2>down.err
    expect_eq "relay down ${force:-without force}: status" 1 $?
    expect_eq "relay down ${force:-without force}: the relay's error" \
        "error: the relay at $RELAY is not answering: Connection refused (os error 111)" "$(cat down.err)"
    check "relay down ${force:-without force}: nothing printed" test ! -s down.out
done
expect_eq "relay down: the channel as it was" "$before" "$(sha256sum <"$CHANNEL_A")"
# Back on a fresh port: the one it served on may refuse a bind for a while.
P=$(free_port)
RELAY=127.0.0.1:$P
relay_up relay "$P"

# --- A send stopped once its message is committed -------------------------
# The envelope waits in the outbox and the history has it; the next poll
# (or send) delivers it.
# last_sent: alice's last two history lines with bob, times left out.
last_sent() { as alice history bob | tail -2 | sed 's/\[[^]]*UTC\]/[T]/'; }
VELMORA_TEST_KILL_AT=send-committed as alice offline-send "$RELAY" bob "killed" --force-no-pcs >/dev/null 2>&1
expect_eq "killed after the commit" 137 $?
as alice offline-poll "$RELAY" >apoll.out 2>&1
expect_eq "alice's poll" "no new messages." "$(cat apoll.out)"
expect_eq "recorded once, by the next poll" "  [T] you> second one
  [T] you> killed" "$(last_sent)"
as bob offline-poll "$RELAY" >poll4.out 2>&1
expect_eq "delivered by the poll" "[alice] killed
✓ 1 new message(s)." "$(cat poll4.out)"

# The next send delivers it too, with its own, in order.
VELMORA_TEST_KILL_AT=send-recorded as alice offline-send "$RELAY" bob "killed again" --force-no-pcs >/dev/null 2>&1
expect_eq "killed once recorded" 137 $?
expect_eq "recorded at the commit" "  [T] you> killed
  [T] you> killed again" "$(last_sent)"
as alice offline-send "$RELAY" bob "back up" --force-no-pcs >up.out 2>&1
expect_eq "the next send delivers both" "✓ 2 message(s) deposited for 'bob' (delivered when they next poll)." "$(cat up.out)"
expect_eq "nothing recorded twice" "  [T] you> killed again
  [T] you> back up" "$(last_sent)"
as bob offline-poll "$RELAY" >poll5.out 2>&1
expect_eq "both arrive in order" "[alice] killed again
[alice] back up
✓ 2 new message(s)." "$(cat poll5.out)"
relay_down "$RELAY_PID"

# --- A relay without bob's prekeys ---------------------------------------
P2=$(free_port)
RELAY2=127.0.0.1:$P2
relay_up fresh "$P2"
# Alice's kept bundles of bob's would serve on any relay: without them she
# has none.
rm -f "$SPARES_A"
as alice offline-send "$RELAY2" bob "needs a prekey" >nopk.out 2>nopk.err
expect_eq "no prekeys: status" 1 $?
expect_eq "no prekeys: error" "error: no one-time prekey available for 'bob' — post-compromise security cannot be guaranteed. Ask them to come online, or re-run with --force-no-pcs." "$(cat nopk.err)"
check "no prekeys: nothing printed" test ! -s nopk.out
as alice offline-send "$RELAY2" bob "reduced security" --force-no-pcs >forced.out 2>&1
expect_eq "forced send" "✓ 1 message(s) deposited for 'bob' (delivered when they next poll)." "$(cat forced.out)"
as bob offline-poll "$RELAY2" >poll6.out 2>&1
expect_eq "forced message arrives" "[alice] reduced security
✓ 1 new message(s)." "$(cat poll6.out)"

# --- A relay that refuses: the send fails with its answer -----------------
P3=$(free_port)
relay_up gated "$P3" VELMORA_RELAY_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
as alice offline-send "127.0.0.1:$P3" bob "refused" --force-no-pcs >refused.out 2>refused.err
expect_eq "refusing relay: status" 1 $?
expect_eq "refusing relay: its answer" "error: relay 127.0.0.1:$P3: relay rejected the request: BadCapability" \
    "$(cat refused.err)"
relay_down "$RELAY_PID"
as alice offline-send "$RELAY2" bob "after refusal" --force-no-pcs >after.out 2>&1
expect_eq "nothing was queued by the refused send" "✓ 1 message(s) deposited for 'bob' (delivered when they next poll)." "$(cat after.out)"

# --- Refusals --------------------------------------------------------------
as alice offline-send "$RELAY2" carol "hi" --force-no-pcs >unknown.out 2>unknown.err
expect_eq "unknown contact" "error: unknown contact 'carol'" "$(cat unknown.err)"
long=$(head -c 70000 /dev/zero | tr '\0' 'x')
as alice offline-send "$RELAY2" bob "$long" --force-no-pcs >long.out 2>long.err
expect_eq "over-long status" 1 $?
check "over-long error" grep -Eq '^error: message too long to send offline: 70000 bytes, at most [0-9]+ fit in one envelope$' long.err

# A damaged channel file is an error and stays as it is.
head -c 200 /dev/urandom >"$CHANNEL_A"
before=$(sha256sum <"$CHANNEL_A")
as alice offline-send "$RELAY2" bob "into the void" --force-no-pcs >dmg.out 2>dmg.err
expect_eq "damaged channel status" 1 $?
expect_eq "damaged channel error" "error: offline channel file ${CHANNEL_A#a/} cannot be opened: damaged, or sealed under another device key; remove the contact and this file, then re-establish the contact with a new invite" "$(cat dmg.err)"
expect_eq "damaged channel untouched" "$before" "$(sha256sum <"$CHANNEL_A")"
as alice offline-poll "$RELAY2" >dmgp.out 2>dmgp.err
expect_eq "damaged channel fails the poll too" 1 $?

# A damaged poll-epoch file is an error and stays as it is.
printf 'abc' >b/velmora-bob-offline-pollepoch.bin
as bob offline-poll "$RELAY2" >ep.out 2>ep.err
expect_eq "damaged poll-epoch status" 1 $?
expect_eq "damaged poll-epoch error" "error: poll-epoch file velmora-bob-offline-pollepoch.bin is damaged (3 bytes, not 8); remove it to poll from the current hour on" "$(cat ep.err)"
expect_eq "damaged poll-epoch untouched" abc "$(cat b/velmora-bob-offline-pollepoch.bin)"
rm b/velmora-bob-offline-pollepoch.bin
as bob offline-poll "$RELAY2" >poll7.out 2>&1
expect_eq "after removing it" "[alice] after refusal
✓ 1 new message(s)." "$(cat poll7.out)"

finish
