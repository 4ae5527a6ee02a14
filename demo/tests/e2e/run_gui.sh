#!/usr/bin/env bash
# What `make run` does (scripts/run-gui): the interface with a local relay
# beside it when VELMORA_RELAY is unset, a second profile that finds that
# relay taken and uses it, the relay stopping with its interface, and no
# relay at all when VELMORA_RELAY names one.
source "$(dirname "$0")/lib.sh"
RUN_GUI=$(readlink -f "$(dirname "$0")/../../../scripts/run-gui")
cd "$WORK"
unset VELMORA_PROFILE VELMORA_RELAY
export VELMORA_RELAY_POW=8
mkdir bin
printf '#!/bin/sh\nexit 0\n' >bin/xdg-open
chmod +x bin/xdg-open
export PATH="$WORK/bin:$PATH"

CURL=(curl -s --max-time 20)
wait_ready() {
    local i
    for ((i = 0; i < 200; i++)); do
        "${CURL[@]}" -o /dev/null "http://127.0.0.1:$1/api/config" && return 0
        sleep 0.05
    done
    return 1
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# gui_child SCRIPT_PID: the interface the script started.
gui_child() {
    local i pid
    for ((i = 0; i < 100; i++)); do
        pid=$(pgrep -P "$1" -f "velmora-demo gui") && { echo "$pid"; return 0; }
        sleep 0.05
    done
    return 1
}

RELAY_PORT=$(free_port)
GUI_PORT=$(free_port)
export LOCAL_RELAY="127.0.0.1:$RELAY_PORT"

mkdir one && cd one
bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$GUI_PORT" >run.out 2>run.err &
FIRST=$!
check "first interface serves" wait_ready "$GUI_PORT"
FIRST_GUI=$(gui_child "$FIRST")
expect_eq "the interface names the local relay" "{\"relay\":\"$LOCAL_RELAY\"}" \
    "$("${CURL[@]}" "http://127.0.0.1:$GUI_PORT/api/config")"
check "the local relay accepts" accepts "$RELAY_PORT"
check "relay announced" grep -qxF "local relay on $LOCAL_RELAY (log: velmora-relay.log)" run.out
check "relay log" grep -q "oblivious relay on $LOCAL_RELAY" velmora-relay.log
# The relay works: a message through a passphrase mailbox.
timeout 120 "$BIN" send "$LOCAL_RELAY" "pass phrase" "hello" >/dev/null 2>send.err
expect_eq "send through the local relay" 0 $?
expect_eq "recv through the local relay" "hello" \
    "$(timeout 120 "$BIN" recv "$LOCAL_RELAY" "pass phrase" 2>/dev/null | grep -o hello)"

# A second profile beside the first: the relay's address is taken, so the
# relay serving there is used.
SECOND_PORT=$(free_port)
VELMORA_PROFILE=bob bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$SECOND_PORT" >second.out 2>second.err &
SECOND=$!
check "second interface serves" wait_ready "$SECOND_PORT"
SECOND_GUI=$(gui_child "$SECOND")
check "second profile reuses the relay" grep -q "using whatever serves $LOCAL_RELAY" second.err
expect_eq "second profile's relay" "{\"relay\":\"$LOCAL_RELAY\"}" \
    "$("${CURL[@]}" "http://127.0.0.1:$SECOND_PORT/api/config")"
check "second profile's name" grep -q '"profile":"bob"' <<<"$("${CURL[@]}" "http://127.0.0.1:$SECOND_PORT/api/whoami")"

# The relay stops with the interface that started it.
kill "$FIRST_GUI"
wait "$FIRST" 2>/dev/null
stopped=1
for ((i = 0; i < 100; i++)); do accepts "$RELAY_PORT" || { stopped=0; break; }; sleep 0.05; done
expect_eq "relay stopped with its interface" 0 $stopped
kill "$SECOND_GUI"
wait "$SECOND" 2>/dev/null
cd ..

# A relay named in the environment: none is started.
mkdir two && cd two
THIRD_PORT=$(free_port)
VELMORA_RELAY=relay.example:7100 bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$THIRD_PORT" >run.out 2>run.err &
THIRD=$!
check "third interface serves" wait_ready "$THIRD_PORT"
THIRD_GUI=$(gui_child "$THIRD")
expect_eq "the named relay" '{"relay":"relay.example:7100"}' "$("${CURL[@]}" "http://127.0.0.1:$THIRD_PORT/api/config")"
check "no relay started" test ! -e velmora-relay.log
check "relay port left free" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$RELAY_PORT) 2>/dev/null"
kill "$THIRD_GUI"
wait "$THIRD" 2>/dev/null

finish
