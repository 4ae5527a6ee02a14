#!/usr/bin/env bash
# Offline work never holds the profile across the network: while a poll or a
# send waits on a relay that accepts and never answers (relay_proxy.py), the
# local commands (verify, invite-create, remove) answer at once, well within
# a bound far below the relay's wait limit; a contact removed meanwhile gets
# nothing written back. Two processes sending to one contact at once: every
# message arrives once, each sender's in its order.
source "$(dirname "$0")/lib.sh"
use_pin "$@"
cd "$WORK"
use_relay_frames

export VELMORA_RELAY_POW=4
clear_env
# How long the stuck client waits for a relay's reply; a local command must
# answer within LOCAL seconds, far below it.
export VELMORA_TEST_RELAY_WAIT_SECONDS=15
LOCAL=5
T=120

# local_answers WHO WHAT: WHAT (a command line of WHO's) ends with status 0
# within LOCAL seconds; says how long it took.
local_answers() {
    local who=$1 what=$2 t0 t1 rc
    shift 2
    t0=$(date +%s%N)
    (cd "$who" && VELMORA_PROFILE=$who timeout "$LOCAL" "$BIN" "$@" </dev/null >"$what.out" 2>"$what.err")
    rc=$?
    t1=$(date +%s%N)
    echo "$what answered in $(((t1 - t0) / 1000000)) ms (status $rc)"
    expect_eq "$what answers at once while $who's offline work waits on the relay" 0 "$rc"
}

P1=$(free_port)
R1=127.0.0.1:$P1
relay_up one "$P1"

# --- A poll stuck on a relay that never answers --------------------------------
pair alice bob
pair alice carol
BOB_FP=$(fp bob)
proxy blackhole hole.log
as alice offline-poll "$PROXY" >poll.out 2>poll.err &
POLL=$!
wait_for hole.log held 30 || fail "the poll reached the black hole"
local_answers alice verify verify carol
local_answers alice invite-create invite-create
local_answers alice remove remove bob
check "the poll is still waiting on the relay" kill -0 "$POLL"
wait_exit "$POLL"
expect_eq "the stuck poll fails, saying so" 1 $?
check "the poll names the relay" grep -q "$PROXY" poll.err
proxy_down
check "bob is gone from alice's contacts" bash -c "! (cd alice && VELMORA_PROFILE=alice '$BIN' contacts) | grep -q '^ *bob\b'"
leftover=$(ls alice | grep -F -- "-$BOB_FP" || true)
expect_eq "nothing of bob's channel written back after the removal" "" "$leftover"

# --- A send stuck on its deposit ---------------------------------------------
pair alice dave
as dave offline-poll "$R1" >/dev/null 2>&1 || fail "dave publishes his prekeys"
proxy hold deposit.log "$P1" 10
as alice offline-send "$PROXY" dave "through the hold" >send.out 2>send.err &
SEND=$!
wait_for deposit.log "10 held" 30 || fail "the send reached its deposit"
local_answers alice verify-2 verify dave
local_answers alice invite-create-2 invite-create
check "the send is still waiting on the relay" kill -0 "$SEND"
wait_exit "$SEND"
expect_eq "the stuck send keeps its envelope for later" 0 $?
expect_eq "the stuck send says nothing went out" "✓ 0 message(s) deposited for 'dave' (delivered when they next poll)." \
    "$(cat send.out)"
proxy_down
as alice offline-send "$R1" dave "after the hold" --force-no-pcs >/dev/null 2>&1 || fail "alice sends again"
as dave offline-poll "$R1" >/dev/null 2>&1 || fail "dave polls"
expect_eq "dave reads both, once, in order" "through the hold
after the hold" "$(as dave history alice | texts)"

# --- Two processes sending to one contact at once ------------------------------
pair erin frank
as frank offline-poll "$R1" >/dev/null 2>&1 || fail "frank publishes his prekeys"
N=8
sender() { # sender TAG
    local i
    for ((i = 1; i <= N; i++)); do
        as erin offline-send "$R1" frank "$1$i" --force-no-pcs >/dev/null 2>>"send-$1.err" || echo "$1$i failed" >>"send-$1.err"
    done
}
sender a &
A=$!
sender b &
B=$!
wait "$A" "$B"
check "every send of both processes went" bash -c "! grep -q failed send-a.err send-b.err"
as frank offline-poll "$R1" >frank.out 2>frank.err || fail "frank polls: $(cat frank.err)"
got=$(as frank history erin | texts)
expect_eq "frank got every message once" 16 "$(printf '%s\n' "$got" | sort -u | grep -c .)"
expect_eq "no message twice" 16 "$(printf '%s\n' "$got" | grep -c .)"
expect_eq "the first process's messages in order" "$(printf 'a%s\n' $(seq 1 $N))" "$(printf '%s\n' "$got" | grep '^a')"
expect_eq "the second process's messages in order" "$(printf 'b%s\n' $(seq 1 $N))" "$(printf '%s\n' "$got" | grep '^b')"
expect_eq "nothing left unreadable" "" "$(cat frank.err)"
expect_eq "erin's history has all of them" 16 "$(as erin history frank | texts | grep -c .)"
as frank offline-poll "$R1" >frank2.out 2>&1
expect_eq "nothing more after" "no new messages." "$(cat frank2.out)"

finish
