#!/usr/bin/env bash
# Offline messages through real relays when things go wrong: a message that
# never arrives (said once, the rest kept and opened when it comes), a gap of
# plain messages, sends and polls killed at seeded points (nothing lost,
# nothing twice, both histories complete), the browser interface and the
# command line sending on one profile at once, a sender whose clock is three
# minutes behind at the hour, and a relay that is down for the interface.
# VELMORA_FAULT_SEED repeats a run of the kill sequence (its seed is printed).
source "$(dirname "$0")/lib.sh"
use_pin "$@"
cd "$WORK"
require curl

export VELMORA_RELAY_POW=4
clear_env
T=120
mkdir a b

# alice lives in a, bob in b.
profile_dir() { if [[ $1 == bob ]]; then echo b; else echo a; fi; }

P1=$(free_port)
R1=127.0.0.1:$P1
relay_up one "$P1"
ONE_PID=$RELAY_PID
P2=$(free_port)
R2=127.0.0.1:$P2
relay_up two "$P2"
TWO_PID=$RELAY_PID

pair alice bob
KA=$(public_key alice)
KB=$(public_key bob)

# --- A prekey message that does not arrive -----------------------------------
# m1 goes to a relay bob does not poll for now; m2..m6 to the one he polls.
# Bob's prekeys are where m1 goes.
as bob offline-poll "$R2" >/dev/null 2>&1
as alice offline-send "$R2" bob m1 >/dev/null 2>&1
expect_eq "m1 is a prekey message, deposited" 0 $?
# The bundles alice kept from that pull would make prekey messages of these
# too: set aside, they are plain ones. They come back for g3 below.
SPARES_A=a/velmora-alice-offline-spare-${KA:0:16}-${KB:0:16}.bin
check "alice kept bob's other bundles" test -s "$SPARES_A"
mv "$SPARES_A" spares-aside.bin
for i in 2 3 4 5 6; do as alice offline-send "$R1" bob "m$i" --force-no-pcs >/dev/null 2>&1 || fail "send m$i"; done
as bob offline-poll "$R1" >lost.out 2>lost.err
expect_eq "nothing readable yet" "no new messages." "$(cat lost.out)"
expect_eq "said, with what to do" "5 message(s) from 'alice' cannot be read yet: a message needed to read them has not arrived; if it never does, remove the contact and add them again with a new invite" "$(cat lost.err)"
as bob offline-poll "$R1" >lost2.out 2>lost2.err
expect_eq "said once" "no new messages." "$(cat lost2.out)"
check "said once: quiet" test ! -s lost2.err
as bob offline-poll "$R2" >found.out 2>&1
expect_eq "all six once m1 comes" "[alice] m1
[alice] m2
[alice] m3
[alice] m4
[alice] m5
[alice] m6
✓ 6 new message(s)." "$(cat found.out)"

# --- A gap of plain messages before a prekey message ---------------------------
# g1 and g2 go where bob does not look for now; g3 (with one of the bundles
# alice kept from the other relay) and g4 where he does.
as alice offline-send "$R1" bob "g1" --force-no-pcs >/dev/null 2>&1 || fail "send g1"
as alice offline-send "$R1" bob "g2" --force-no-pcs >/dev/null 2>&1 || fail "send g2"
mv spares-aside.bin "$SPARES_A"
as alice offline-send "$R2" bob "g3 with a prekey" >/dev/null 2>&1 || fail "send g3"
as alice offline-send "$R2" bob "g4" --force-no-pcs >/dev/null 2>&1 || fail "send g4"
as bob offline-poll "$R2" >gap1.out 2>gap1.err
expect_eq "past the gap at once" "[alice] g3 with a prekey
[alice] g4
✓ 2 new message(s)." "$(cat gap1.out)"
check "past the gap: nothing unreadable" test ! -s gap1.err
as bob offline-poll "$R1" >gap2.out 2>&1
expect_eq "the gap fills later" "[alice] g1
[alice] g2
✓ 2 new message(s)." "$(cat gap2.out)"
relay_down "$TWO_PID"

# --- Sends and polls killed at named points -------------------------------
# First every point once, in an order that has something at stake at each;
# then a seeded sequence (VELMORA_FAULT_SEED repeats another one).
SEED=${VELMORA_FAULT_SEED:-1919}
echo "kill sequence seed: $SEED"
kills=0
sent=()
n=0
# run_killed WHO send|poll STEP: one run, killed at STEP ("-": not killed).
run_killed() {
    local who=$1 op=$2 step=$3 rc
    if [[ $op == send ]]; then
        n=$((n + 1))
        sent+=("k$n")
        VELMORA_TEST_KILL_AT=$step as "$who" offline-send "$R1" bob "k$n" --force-no-pcs >/dev/null 2>&1
    else
        VELMORA_TEST_KILL_AT=$step as "$who" offline-poll "$R1" >/dev/null 2>&1
    fi
    rc=$?
    [[ $rc == 137 ]] && kills=$((kills + 1))
    [[ $rc == 0 || $rc == 137 ]] || fail "$op by $who, killed at $step: status $rc (seed $SEED)"
}
for run in "alice send send-committed" "alice send -" "bob poll poll-spooled" "alice send send-recorded" \
    "alice send deposited" "bob poll poll-opened" "alice send -" "bob poll poll-saved" "alice send -" \
    "bob poll poll-recorded" "alice send send-committed" "alice send send-committed" "alice poll deposited" \
    "alice send -" "bob poll poll-recorded"; do
    run_killed $run
done
check "every point was reached" test "$kills" -eq 11
RANDOM=$SEED
SEND_STEPS=(send-committed send-recorded deposited)
POLL_STEPS=(poll-spooled poll-opened poll-saved poll-recorded deposited)
for ((i = 1; i <= 24; i++)); do
    step=-
    ((RANDOM % 3)) && step=${SEND_STEPS[RANDOM % ${#SEND_STEPS[@]}]}
    run_killed alice send "$step"
    if ((RANDOM % 2)); then
        who=bob
        ((RANDOM % 4 == 0)) && who=alice  # alice's polls deliver her outbox
        run_killed "$who" poll "${POLL_STEPS[RANDOM % ${#POLL_STEPS[@]}]}@$((RANDOM % 2 + 1))"
    fi
done
echo "$kills runs were killed"
as alice offline-poll "$R1" >/dev/null 2>&1 || fail "alice's last poll"
as bob offline-poll "$R1" >/dev/null 2>&1 || fail "bob's last poll"
as bob offline-poll "$R1" >last.out 2>&1
expect_eq "nothing left after (seed $SEED)" "no new messages." "$(cat last.out)"
want=$(printf '%s\n' "${sent[@]}")
expect_eq "bob received every message once, in order (seed $SEED)" "$want" \
    "$(as bob history alice | texts | grep '^k[0-9]*$')"
expect_eq "alice recorded every message once, in order (seed $SEED)" "$want" \
    "$(as alice history bob | texts | grep '^k[0-9]*$')"
check "no temporary file left behind" test -z "$(ls a b | grep '\.tmp$')"

# --- The interface and the command line on one profile ----------------------
mkdir bin
printf '#!/bin/sh\nexit 0\n' >bin/xdg-open
chmod +x bin/xdg-open
GP=$(free_port)
(cd a && PATH="$WORK/bin:$PATH" VELMORA_PROFILE=alice VELMORA_RELAY=$R1 exec "$BIN" gui "127.0.0.1:$GP" >../gui.out 2>../gui.err) &
GUI_PID=$!
for ((i = 0; i < 200; i++)); do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$GP/api/config" && break; sleep 0.05; done
api_send() {
    curl -s --max-time 60 -X POST --data-binary "bob
1
$1" "http://127.0.0.1:$GP/api/offline/send"
}
RACE=40
racers=()
for ((i = 1; i <= RACE; i++)); do
    as alice offline-send "$R1" bob "cli$i" --force-no-pcs >/dev/null 2>"race-cli$i.err" &
    racers+=($!)
    api_send "api$i" >"race-api$i.out" &
    racers+=($!)
    if ((i % 10 == 0)); then
        wait "${racers[@]}"
        racers=()
    fi
done
check "every command-line send succeeded" test -z "$(cat race-cli*.err)"
expect_eq "every interface send succeeded" "$RACE" "$(grep -l '"delivered":' race-api*.out | wc -l)"
as bob offline-poll "$R1" >race.out 2>race.err
check "race: nothing unreadable" test ! -s race.err
expect_eq "race: each of the 80 once" "$( (for ((i = 1; i <= RACE; i++)); do echo "cli$i"; echo "api$i"; done) | sort)" \
    "$(sed -n 's/^\[alice\] //p' race.out | sort)"
expect_eq "race: alice's history has each once" "$( (for ((i = 1; i <= RACE; i++)); do echo "cli$i"; echo "api$i"; done) | sort)" \
    "$(as alice history bob | texts | grep -E '^(cli|api)[0-9]+$' | sort)"

# The relay down: the interface's send fails with the relay's error, and
# asks nobody to give up security.
relay_down "$ONE_PID"
expect_eq "relay down: the interface names the relay" "{\"error\":\"the relay at $R1 is not answering: Connection refused (os error 111)\"}" \
    "$(curl -s --max-time 60 -X POST --data-binary $'bob\n0\nwhile down' "http://127.0.0.1:$GP/api/offline/send")"
kill "$GUI_PID"
wait "$GUI_PID" 2>/dev/null

# --- A sender three minutes behind at the hour -------------------------------
# Everyone's clock is moved to one minute past an hour; alice's stands three
# minutes behind, in the previous hour, within the relay's 300 s of skew.
NOW=$(date +%s)
BASE=$(((NOW / 3600 + 1) * 3600 + 60 - NOW))
P3=$(free_port)
R3=127.0.0.1:$P3
relay_up three "$P3" VELMORA_TEST_CLOCK_OFFSET=$BASE
VELMORA_TEST_CLOCK_OFFSET=$BASE as bob offline-poll "$R3" >/dev/null 2>&1 || fail "bob's poll at the hour"
VELMORA_TEST_CLOCK_OFFSET=$((BASE - 180)) as alice offline-send "$R3" bob "from behind" --force-no-pcs >/dev/null 2>&1
expect_eq "the late clock's send" 0 $?
VELMORA_TEST_CLOCK_OFFSET=$((BASE + 10)) as bob offline-poll "$R3" >behind.out 2>&1
expect_eq "found in the hour before the stored one" "[alice] from behind
✓ 1 new message(s)." "$(cat behind.out)"

finish
