#!/usr/bin/env bash
# A profile held by another velmora-demo process that has stopped (SIGSTOP)
# while it holds the profile lock: every command that needs the lock says
# after a moment which process it waits for, then gives up with that error
# within the limit, having changed nothing; the interface answers 503 with
# the same text; and a page send whose client gave up while it waited is
# never sent, not even once the holder goes on. The limits come from the
# test seams, so nothing here waits the real minute.
source "$(dirname "$0")/lib.sh"
use_pin "$@"
cd "$WORK"
require curl sha256sum

export VELMORA_RELAY_POW=4
clear_env
T=60
mkdir a b bin
printf '#!/bin/sh\nexit 0\n' >bin/xdg-open
chmod +x bin/xdg-open
export PATH="$WORK/bin:$PATH"

# alice lives in a, bob in b.
profile_dir() { if [[ $1 == bob ]]; then echo b; else echo a; fi; }
# What alice's profile holds, file by file (the lock file holds no state).
state() { (cd a && find . -type f ! -name 'velmora-alice-lock.bin' -print0 | sort -z | xargs -0 sha256sum); }
# stopped PID: until the process has stopped itself (at most 30 s).
stopped() {
    local i
    for ((i = 0; i < 300; i++)); do
        [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == T ]] && return 0
        sleep 0.1
    done
    return 1
}
# lock_fds PID: how many descriptors of alice's lock file the process holds.
lock_fds() { ls -l "/proc/$1/fd" 2>/dev/null | grep -c 'velmora-alice-lock.bin'; }

PORT=$(free_port)
R=127.0.0.1:$PORT
relay_up relay "$PORT"
pair alice bob
as bob offline-poll "$R" >/dev/null 2>&1
as alice offline-send "$R" bob first >/dev/null 2>&1
expect_eq "a send with the profile free" 0 $?

# --- the holder: a send that stops itself once it holds the profile lock ------
(cd a && VELMORA_PROFILE=alice VELMORA_TEST_STOP_AT=profile-locked exec "$BIN" offline-send "$R" bob held \
    </dev/null >../held.out 2>../held.err) &
HOLDER=$!
check "the holder stopped holding the lock" stopped $HOLDER
BEFORE=$(state)
NOTICE="waiting for another velmora-demo process (pid $HOLDER) that is using this profile…"
GAVE_UP="gave up after 3 s waiting for another velmora-demo process (pid $HOLDER) that is using this profile; nothing was changed"

# --- the commands: said, then the error within the limit, nothing changed -----
while IFS= read -r line; do
    read -ra cmd <<<"$line"
    (cd a && VELMORA_PROFILE=alice VELMORA_TEST_LOCK_NOTICE_SECONDS=1 VELMORA_TEST_LOCK_WAIT_SECONDS=3 \
        timeout 20 "$BIN" "${cmd[@]}" </dev/null >../cmd.out 2>../cmd.err)
    status=$?
    expect_eq "${cmd[0]}: exit status" 1 $status
    expect_eq "${cmd[0]}: said once, naming the holder" "$NOTICE" "$(head -n 1 cmd.err)"
    expect_eq "${cmd[0]}: the error" 1 "$(grep -c "^error: .*$GAVE_UP\$" cmd.err)"
    expect_eq "${cmd[0]}: two lines on standard error" 2 "$(wc -l <cmd.err)"
    expect_eq "${cmd[0]}: nothing changed" "$BEFORE" "$(state)"
done <<CMDS
offline-send $R bob late
offline-poll $R
invite-create
rotate-check $R
verify bob
CMDS

# --- the interface: 503 with the same text ------------------------------------
GP1=$(free_port)
(cd a && VELMORA_PROFILE=alice VELMORA_RELAY=$R VELMORA_TEST_LOCK_NOTICE_SECONDS=1 VELMORA_TEST_LOCK_WAIT_SECONDS=3 \
    exec "$BIN" gui "127.0.0.1:$GP1" </dev/null >../gui1.out 2>../gui1.err) &
GUI1=$!
check "the interface is up" wait_ready "$GP1"
for route in verify offline/send offline/poll invite/create rotate/check; do
    body=bob
    [[ $route == offline/send ]] && body=$'bob\n0\nlate'
    answer=$(curl -s --max-time 20 -w '\n%{http_code}' --data-binary "$body" "http://127.0.0.1:$GP1/api/$route")
    expect_eq "$route: 503 with the error" "{\"error\":\"$GAVE_UP\"}
503" "$answer"
done
expect_eq "interface: nothing changed" "$BEFORE" "$(state)"
kill $GUI1

# --- a page send whose client gave up is never sent ---------------------------
# The real limit here: without cancelling, the send would still be waiting
# when the holder goes on.
GP2=$(free_port)
(cd a && VELMORA_PROFILE=alice VELMORA_RELAY=$R VELMORA_TEST_LOCK_NOTICE_SECONDS=1 \
    exec "$BIN" gui "127.0.0.1:$GP2" </dev/null >../gui2.out 2>../gui2.err) &
GUI2=$!
check "the second interface is up" wait_ready "$GP2"
curl -s --max-time 30 --data-binary $'bob\n0\nabandoned' "http://127.0.0.1:$GP2/api/offline/send" >abandoned.out &
CLIENT=$!
check "the page's send waits for the holder" wait_for gui2.err "$NOTICE" 20
kill $CLIENT
wait $CLIENT 2>/dev/null
gave_up_waiting() {
    local i
    for ((i = 0; i < 100; i++)); do
        (($(lock_fds $GUI2) == 0)) && return 0
        sleep 0.1
    done
    return 1
}
check "the abandoned send stopped waiting" gave_up_waiting
kill -CONT $HOLDER
wait_exit $HOLDER
expect_eq "the holder went on and sent" 0 $?
# Another page send, after: one contact's sends go out in order, so an
# abandoned one that went out after all would come before it.
LATER=$(curl -s --max-time 30 --data-binary $'bob\n0\nafter' "http://127.0.0.1:$GP2/api/offline/send")
check "a later page send: $LATER" grep -q '"delivered":1' <<<"$LATER"
as bob offline-poll "$R" >/dev/null 2>&1
expect_eq "bob got every message but the abandoned one" "first
held
after" "$(as bob history alice | texts)"
expect_eq "alice's history has no abandoned message" "first
held
after" "$(as alice history bob | texts)"
kill $GUI2
relay_down $RELAY_PID
finish
