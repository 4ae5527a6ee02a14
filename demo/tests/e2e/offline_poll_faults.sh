#!/usr/bin/env bash
# Offline polls against a relay that fails them, through real relays and a
# proxy (relay_proxy.py): a pull whose reply never comes (nothing lost, said,
# exit 1), polls killed at seeded points between peek, spool and take (every
# message once, in order), a copy of a prekey message deposited again after
# a lost acknowledgement (nothing said), a relay down, black-holed, refusing
# or not a relay at all (said, exit 1, the poll ends at the first failure),
# one damaged file of one contact (the others go on), kept messages given up
# (said once). VELMORA_FAULT_SEED repeats a run of the kills (its seed is
# printed).
source "$(dirname "$0")/lib.sh"
use_pin "$@"
cd "$WORK"
require curl
use_relay_frames

export VELMORA_RELAY_POW=4
clear_env
T=120


P1=$(free_port)
R1=127.0.0.1:$P1
relay_up one "$P1"
ONE_PID=$RELAY_PID

# --- A pull whose reply never comes ------------------------------------------
pair alice bob
as bob offline-poll "$R1" >/dev/null 2>&1 || fail "bob publishes his prekeys"
for i in 1 2 3 4; do as alice offline-send "$R1" bob "m$i" >/dev/null 2>&1 || fail "send m$i"; done
proxy drop drop.log "$P1" 11
as bob offline-poll "$PROXY" >drop.out 2>drop.err
expect_eq "a dropped take: exit 1" 1 $?
proxy_down
expect_eq "a dropped take: what was seen is read" "[alice] m1
[alice] m2
[alice] m3
[alice] m4
✓ 4 new message(s)." "$(cat drop.out)"
check "a dropped take is said, naming the relay" grep -q "^error: relay $PROXY: " drop.err
check "the take was made and its reply dropped" grep -qx "11 dropped" drop.log
as bob offline-poll "$R1" >drop2.out 2>&1
expect_eq "nothing twice after" "no new messages." "$(cat drop2.out)"

# --- Polls killed between peek, spool and take --------------------------------
# Every poll point once, then a seeded sequence; some polls go through a
# proxy that drops every take's reply. Every message once, in order.
SEED=${VELMORA_FAULT_SEED:-$RANDOM}
echo "poll kill seed: $SEED"
proxy drop kills.log "$P1" 11
DROPPER=$PROXY
sent=()
n=0
kills=0
send_one() {
    n=$((n + 1))
    as alice offline-send "$R1" bob "k$n" --force-no-pcs >/dev/null 2>&1 && sent+=("k$n") || fail "send k$n (seed $SEED)"
}
poll_killed() { # poll_killed STEP VIA
    local rc
    VELMORA_TEST_KILL_AT=$1 as bob offline-poll "$2" >/dev/null 2>&1
    rc=$?
    [[ $rc == 137 ]] && kills=$((kills + 1))
    [[ $rc == 0 || $rc == 1 || $rc == 137 ]] || fail "poll killed at $1 via $2: status $rc (seed $SEED)"
}
for step in poll-peeked poll-spooled poll-taken poll-opened poll-saved poll-recorded; do
    send_one
    send_one
    poll_killed "$step" "$R1"
done
check "every poll point was reached" test "$kills" -eq 6
RANDOM=$SEED
STEPS=(poll-peeked poll-spooled poll-taken poll-opened poll-saved poll-recorded -)
for ((i = 1; i <= 30; i++)); do
    send_one
    via=$R1
    ((RANDOM % 3 == 0)) && via=$DROPPER
    ((RANDOM % 2)) && poll_killed "${STEPS[RANDOM % ${#STEPS[@]}]}@$((RANDOM % 2 + 1))" "$via"
done
echo "$kills polls were killed"
proxy_down
as bob offline-poll "$R1" >/dev/null 2>&1 || fail "bob's last poll (seed $SEED)"
as bob offline-poll "$R1" >klast.out 2>&1
expect_eq "nothing left after the kills (seed $SEED)" "no new messages." "$(cat klast.out)"
expect_eq "every message once, in order (seed $SEED)" "$(printf '%s\n' "${sent[@]}")" \
    "$(as bob history alice | texts | grep '^k[0-9]*$')"

# --- A copy of a prekey message -------------------------------------------------
# d1's deposit is stored but its acknowledgement lost; carol's next send
# deposits it again, after dan has read it.
pair carol dan
as dan offline-poll "$R1" >/dev/null 2>&1 || fail "dan publishes his prekeys"
proxy drop ack.log "$P1" 10
as carol offline-send "$PROXY" dan d1 >dup1.out 2>&1
expect_eq "d1 went with a prekey (no --force-no-pcs), its acknowledgement lost" \
    "✓ 0 message(s) deposited for 'dan' (delivered when they next poll)." "$(cat dup1.out)"
proxy_down
as dan offline-poll "$R1" >dup2.out 2>&1
expect_eq "d1 arrives" "[carol] d1
✓ 1 new message(s)." "$(cat dup2.out)"
as carol offline-send "$R1" dan d2 >dup3.out 2>&1
expect_eq "d1 deposited again with d2" "✓ 2 message(s) deposited for 'dan' (delivered when they next poll)." \
    "$(cat dup3.out)"
as dan offline-poll "$R1" >dup4.out 2>dup4.err
expect_eq "the copy is dropped without a word" "[carol] d2
✓ 1 new message(s)." "$(cat dup4.out)"
check "nothing said unreadable" test ! -s dup4.err
expect_eq "dan's history has each once" "d1
d2" "$(as dan history carol | texts)"

# --- A relay that cannot be reached, or is none ---------------------------------
# Three contacts each; the first failure ends the poll.
pair rita sa
pair rita sb
pair rita sc
as rita offline-poll "$R1" >/dev/null 2>&1 || fail "rita's first poll"
DOWN=127.0.0.1:$(free_port)
as rita offline-poll "$DOWN" >down.out 2>down.err
expect_eq "relay down: exit 1" 1 $?
check "relay down: nothing claimed" test ! -s down.out
expect_eq "relay down: said once" "error: the relay at $DOWN is not answering: Connection refused (os error 111)" \
    "$(cat down.err)"

proxy blackhole hole.log
VELMORA_TEST_RELAY_WAIT_SECONDS=1 as rita offline-poll "$PROXY" >hole.out 2>hole.err
expect_eq "black hole: exit 1" 1 $?
expect_eq "black hole: said" "error: relay $PROXY: the relay did not reply in time" "$(cat hole.err)"
expect_eq "black hole: waited for once, not per contact" 1 "$(wc -l <hole.log)"
proxy_down

proxy reset reset.log
as rita offline-poll "$PROXY" >reset.out 2>reset.err
expect_eq "reset: exit 1" 1 $?
check "reset: names the relay" grep -q "^error: relay $PROXY: " reset.err
expect_eq "reset: once" 1 "$(wc -l <reset.log)"
as rita invite-create >/dev/null
as rita invite-accept "$PROXY" >accept.out 2>accept.err
expect_eq "invite-accept, reset: exit 1" 1 $?
check "invite-accept names the relay" grep -q "^error: relay $PROXY: " accept.err
as rita invite-accept "$DOWN" >accept2.out 2>accept2.err
expect_eq "invite-accept, relay down" "error: the relay at $DOWN is not answering: Connection refused (os error 111)" \
    "$(cat accept2.err)"
proxy_down

proxy http http.log
as rita offline-poll "$PROXY" >http.out 2>http.err
expect_eq "not a relay: exit 1" 1 $?
check "not a relay: names it" grep -q "^error: relay $PROXY: " http.err
proxy_down

P8=$(free_port)
relay_up strict "$P8" VELMORA_RELAY_POW=8
as rita offline-poll "127.0.0.1:$P8" >pow.out 2>pow.err
expect_eq "proof of work refused: exit 1" 1 $?
expect_eq "proof of work refused: said" "error: relay 127.0.0.1:$P8: relay rejected the request: BadPow" \
    "$(cat pow.err)"
relay_down "$RELAY_PID"

# The route: what was received, and the error, status 200.
mkdir -p bin
printf '#!/bin/sh\nexit 0\n' >bin/xdg-open
chmod +x bin/xdg-open
as sa offline-send "$R1" rita "to the page" --force-no-pcs >/dev/null 2>&1 || fail "sa sends to the page"
proxy drop page.log "$P1" 11
GP=$(free_port)
(cd rita && PATH="$WORK/bin:$PATH" VELMORA_PROFILE=rita VELMORA_RELAY=$PROXY exec "$BIN" gui "127.0.0.1:$GP" \
    >../gui.out 2>../gui.err) &
GUI_PID=$!
wait_ready "$GP" || fail "the interface did not start"
page=$(curl -s -w ' %{http_code}' --max-time 60 -X POST "http://127.0.0.1:$GP/api/offline/poll")
check "route: the message and the error, 200" \
    grep -qE '^\{"messages":\[\{"contact":"sa","id":"[0-9]+-0","text":"to the page"\}\],"error":"relay 127\.0\.0\.1:[0-9]+: [^"]+"\} 200$' \
    <<<"$page"
proxy_down
page=$(curl -s -w ' %{http_code}' --max-time 60 -X POST "http://127.0.0.1:$GP/api/offline/poll")
expect_eq "route: relay down" "{\"messages\":[],\"error\":\"the relay at $PROXY is not answering: Connection refused (os error 111)\"} 200" \
    "$page"
kill "$GUI_PID"
wait "$GUI_PID" 2>/dev/null

# --- One damaged file stops one contact -----------------------------------------
# Each row damages one file of rita's contact sb (or the invite answers);
# sa and sc still get through, the file stays byte for byte, the error names
# it once, exit 1. Then the file comes back and nothing was lost.
FR=$(fp rita)
FB=$(fp sb)
round=0
for kind in offline-spool offline-skipped offline-sent offline invite-answers; do
    round=$((round + 1))
    if [[ $kind == invite-answers ]]; then file=rita/velmora-rita-invite-answers.bin; else
        file=rita/velmora-rita-$kind-$FR-$FB.bin; fi
    had=0
    [[ -e $file ]] && { had=1; cp "$file" saved.bin; }
    head -c 200 /dev/urandom >"$file"
    cp "$file" damaged.bin
    for s in sa sb sc; do as "$s" offline-send "$R1" rita "$s-$round" --force-no-pcs >/dev/null 2>&1 || fail "$s-$round"; done
    as rita offline-poll "$R1" >dmg.out 2>dmg.err
    expect_eq "$kind: exit 1" 1 $?
    if [[ $kind == invite-answers ]]; then
        want="[sa] sa-$round
[sb] sb-$round
[sc] sc-$round
✓ 3 new message(s)."
    else
        want="[sa] sa-$round
[sc] sc-$round
✓ 2 new message(s)."
    fi
    expect_eq "$kind: the others get through" "$want" "$(cat dmg.out)"
    expect_eq "$kind: named once" 1 "$(grep -c "${file#rita/}" dmg.err)"
    check "$kind: said as refused" grep -q "cannot be opened" dmg.err
    check "$kind: left as it was" cmp -s "$file" damaged.bin
    if ((had)); then mv saved.bin "$file"; else rm -f "$file"; fi
    as rita offline-poll "$R1" >fixed.out 2>&1
    if [[ $kind == invite-answers ]]; then want="no new messages."; else want="[sb] sb-$round
✓ 1 new message(s)."; fi
    expect_eq "$kind: nothing lost" "$want" "$(cat fixed.out)"
done
# The spare prekeys are the sender's: rita's send to sb refuses them.
file=rita/velmora-rita-offline-spare-$FR-$FB.bin
head -c 200 /dev/urandom >"$file"
cp "$file" damaged.bin
as rita offline-send "$R1" sb "to sb" --force-no-pcs >spare.out 2>spare.err
expect_eq "spare: exit 1" 1 $?
check "spare: named" grep -q "spare prekeys file velmora-rita-offline-spare-$FR-$FB.bin cannot be opened" spare.err
check "spare: left as it was" cmp -s "$file" damaged.bin
as rita offline-send "$R1" sa "to sa" --force-no-pcs >/dev/null 2>&1
expect_eq "spare: another contact's send goes" 0 $?
# A poll sends from the outbox and takes no bundle: it goes, and leaves the file.
as rita offline-poll "$R1" >/dev/null 2>&1
expect_eq "spare: the poll goes" 0 $?
check "spare: left as it was by the poll" cmp -s "$file" damaged.bin
rm -f "$file"

# --- Kept messages given up -------------------------------------------------------
# x1 (with a prekey) goes where tom does not look; x2 and x3 wait for it and
# are given up after 14 days, said once.
pair tina tom
P2=$(free_port)
relay_up two "$P2"
as tom offline-poll "127.0.0.1:$P2" >/dev/null 2>&1 || fail "tom publishes on two"
as tina offline-send "127.0.0.1:$P2" tom x1 >/dev/null 2>&1 || fail "x1"
relay_down "$RELAY_PID"
as tina offline-send "$R1" tom x2 --force-no-pcs >/dev/null 2>&1 || fail "x2"
as tina offline-send "$R1" tom x3 --force-no-pcs >/dev/null 2>&1 || fail "x3"
as tom offline-poll "$R1" >kept.out 2>kept.err
expect_eq "kept, said" "2 message(s) from 'tina' cannot be read yet: a message needed to read them has not arrived; if it never does, remove the contact and add them again with a new invite" \
    "$(cat kept.err)"
LATER=$((15 * 86400))
P3=$(free_port)
relay_up later "$P3" VELMORA_TEST_CLOCK_OFFSET=$LATER
VELMORA_TEST_CLOCK_OFFSET=$LATER as tom offline-poll "127.0.0.1:$P3" >gone.out 2>gone.err
expect_eq "given up: the poll went" 0 $?
expect_eq "given up: said" "2 message(s) from 'tina' could not be read and were given up" "$(cat gone.err)"
VELMORA_TEST_CLOCK_OFFSET=$LATER as tom offline-poll "127.0.0.1:$P3" >gone2.out 2>gone2.err
check "given up: said once" test ! -s gone2.err

finish
