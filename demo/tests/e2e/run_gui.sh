#!/usr/bin/env bash
# What `make run` does (scripts/run-gui): the interface runs in a data folder
# outside the checkout (VELMORA_HOME, else XDG_DATA_HOME, else ~/.local/share),
# with a local relay beside it when VELMORA_RELAY is unset; a second profile
# finds that relay serving and uses it without touching its log, and finds the
# first profile's interface at its address and runs beside it on the next
# port, saying so (a profile whose interface serves already is opened); the
# relay stops with the interface that started it, and the interface left over
# says so in words; a relay started again adds to its log; no relay at all
# when VELMORA_RELAY names one.
source "$(dirname "$0")/lib.sh"
require curl
RUN_GUI=$(readlink -f "$(dirname "$0")/../../../scripts/run-gui")
cd "$WORK"
unset VELMORA_PROFILE VELMORA_RELAY VELMORA_HOME XDG_DATA_HOME
# No desktop: the interfaces say where to go instead of opening a browser.
unset DISPLAY WAYLAND_DISPLAY
export VELMORA_RELAY_POW=8
export HOME="$WORK/home"
mkdir home

CURL=(curl -s --max-time 20)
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
# The checkout `make run` is started from: nothing may land in it.
mkdir checkout
nothing_in_checkout() { [[ -z $(ls -A "$WORK/checkout") ]]; }

RELAY_PORT=$(free_port)
# The interface's port, with the one after it free too: a second profile
# asking for the first one's address gets that next one. Both below the
# kernel's range for outgoing connections, which the machine's other
# connections may take the next port from at any moment.
GUI_PORT=$(python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(max(1024, low - 12000), low - 2)
    try:
        held = []
        for p in (port, port + 1):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            held.append(s)
        print(port)
        break
    except OSError:
        pass
    finally:
        for s in held:
            s.close()
')
export LOCAL_RELAY="127.0.0.1:$RELAY_PORT"

# ---- the first profile: the data folder from XDG_DATA_HOME, made on demand ----
export XDG_DATA_HOME="$WORK/xdg"
DATA="$XDG_DATA_HOME/velmora-demo"
(cd checkout && exec bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$GUI_PORT") >first.out 2>first.err &
FIRST=$!
check "first interface serves" wait_ready "$GUI_PORT"
FIRST_GUI=$(gui_child "$FIRST")
expect_eq "the data folder named first" "profiles and the local relay's data are kept in $DATA" "$(head -1 first.out)"
expect_eq "the data folder is the owner's alone" 700 "$(stat -c %a "$DATA")"
check "relay announced" grep -qxF "local relay on $LOCAL_RELAY (log: $DATA/velmora-relay.log)" first.out
check "told where to open it" wait_for first.out "open http://127.0.0.1:$GUI_PORT in your browser" 20
check "first: nothing on stderr" test ! -s first.err
expect_eq "the interface names the local relay" "{\"relay\":\"$LOCAL_RELAY\"}" \
    "$("${CURL[@]}" "http://127.0.0.1:$GUI_PORT/api/config")"
check "the local relay accepts" accepts "$RELAY_PORT"
check "whoami" grep -q '"profile":"default"' <<<"$("${CURL[@]}" "http://127.0.0.1:$GUI_PORT/api/whoami")"
check "the profile is in the data folder" test -s "$DATA/velmora-default-identity.bin"
check "the relay's store is in the data folder" wait_for "$DATA/velmora-relay.log" "persists to relay-store.bin"
check "the relay's snapshot is written there" bash -c "for ((i = 0; i < 200; i++)); do [[ -e '$DATA/relay-store.bin' ]] && exit 0; sleep 0.05; done; exit 1"
check "nothing in the checkout" nothing_in_checkout
# The relay works: a message through a passphrase mailbox.
timeout 120 "$BIN" send "$LOCAL_RELAY" "pass phrase" "hello" >/dev/null 2>send.err
expect_eq "send through the local relay" 0 $?
expect_eq "recv through the local relay" "hello" \
    "$(timeout 120 "$BIN" recv "$LOCAL_RELAY" "pass phrase" 2>/dev/null | grep -o hello)"
INVITE=$("${CURL[@]}" -X POST "http://127.0.0.1:$GUI_PORT/api/invite/create" | python3 -c 'import json,sys; print(json.load(sys.stdin)["invite"])')
cp "$DATA/velmora-relay.log" first-relay.log

# ---- a second profile beside the first: the relay serving there is used ----
# It asks for the first one's address (as `VELMORA_PROFILE=bob make run`
# does): the first profile's interface is there, so it takes the next port.
SECOND_PORT=$((GUI_PORT + 1))
(cd checkout && VELMORA_PROFILE=bob exec bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$GUI_PORT") >second.out 2>second.err &
SECOND=$!
check "second interface serves" wait_ready "$SECOND_PORT"
SECOND_GUI=$(gui_child "$SECOND")
check "second profile reuses the relay, and says so" grep -qxF "a relay already serves $LOCAL_RELAY; using it" second.out
check "second profile beside the first, and says where" grep -qxF \
    "profile \"default\" already serves http://127.0.0.1:$GUI_PORT; profile \"bob\" runs beside it on http://127.0.0.1:$SECOND_PORT" second.out
check "second: told where to open it" wait_for second.out "open http://127.0.0.1:$SECOND_PORT in your browser" 20
expect_eq "the first profile's interface untouched" "default" \
    "$("${CURL[@]}" "http://127.0.0.1:$GUI_PORT/api/whoami" | python3 -c 'import json,sys; print(json.load(sys.stdin)["profile"])')"
# Each profile started again finds its own interface, past the other's, and
# the program opens that one.
while IFS='|' read -r -u 3 profile port; do
    (cd checkout && VELMORA_PROFILE=$profile exec bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$GUI_PORT") >again.out 2>again.err
    expect_eq "$profile again: status" 0 $?
    check "$profile again: its own interface opened" grep -qxF "velmora is already running — opening it: http://127.0.0.1:$port" again.out
    check "$profile again: nothing on stderr" test ! -s again.err
done 3<<ROWS
bob|$SECOND_PORT
default|$GUI_PORT
ROWS
check "second: nothing on stderr" test ! -s second.err
expect_eq "second profile's relay" "{\"relay\":\"$LOCAL_RELAY\"}" \
    "$("${CURL[@]}" "http://127.0.0.1:$SECOND_PORT/api/config")"
check "second profile's name" grep -q '"profile":"bob"' <<<"$("${CURL[@]}" "http://127.0.0.1:$SECOND_PORT/api/whoami")"
check "second profile in the same data folder" test -s "$DATA/velmora-bob-identity.bin"
expect_eq "the first relay's log untouched" "$(cat first-relay.log)" "$(head -n "$(wc -l <first-relay.log)" "$DATA/velmora-relay.log")"
timeout 120 "$BIN" recv "$LOCAL_RELAY" "other phrase" >/dev/null 2>&1
check "the first relay still logs to its own log" grep -q "pull .* 0 message(s)" "$DATA/velmora-relay.log"
expect_eq "no start log left behind" "" "$(cd "$DATA" && ls velmora-relay.?* 2>/dev/null | grep -v '^velmora-relay.log$')"

# ---- the relay stops with the interface that started it ----
kill "$FIRST_GUI"
wait "$FIRST" 2>/dev/null
stopped=1
for ((i = 0; i < 100; i++)); do accepts "$RELAY_PORT" || { stopped=0; break; }; sleep 0.05; done
expect_eq "relay stopped with its interface" 0 $stopped
# The interface left over names the relay that is gone.
expect_eq "a relay that is gone, in words" "{\"error\":\"the relay at $LOCAL_RELAY is not answering\"}" \
    "$("${CURL[@]}" --data-binary "$LOCAL_RELAY
$INVITE
alice" "http://127.0.0.1:$SECOND_PORT/api/invite/request")"
kill "$SECOND_GUI"
wait "$SECOND" 2>/dev/null
check "nothing in the checkout afterwards" nothing_in_checkout

# ---- a relay started again adds to its log ----
cp "$DATA/velmora-relay.log" before-restart.log
(cd checkout && exec bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$GUI_PORT") >restart.out 2>restart.err &
RESTART=$!
check "restarted interface serves" wait_ready "$GUI_PORT"
RESTART_GUI=$(gui_child "$RESTART")
check "relay started again" grep -qxF "local relay on $LOCAL_RELAY (log: $DATA/velmora-relay.log)" restart.out
check "the new relay's banner" wait_for "$DATA/velmora-relay.log" "oblivious relay on $LOCAL_RELAY" 20 2
expect_eq "what the log held before is kept" "$(cat before-restart.log)" \
    "$(head -n "$(wc -l <before-restart.log)" "$DATA/velmora-relay.log")"
kill "$RESTART_GUI"
wait "$RESTART" 2>/dev/null

# ---- where the data folder is: VELMORA_HOME first, then ~/.local/share ----
# A relay named in the environment: none is started.
THIRD_PORT=$(free_port)
# where | VELMORA_HOME | XDG_DATA_HOME ("-": unset)
while IFS='|' read -r -u 3 where home xdg; do
    settings=()
    [[ -n $home ]] && settings+=("VELMORA_HOME=$home")
    if [[ $xdg == - ]]; then settings+=(-u XDG_DATA_HOME); else settings+=("XDG_DATA_HOME=$xdg"); fi
    (cd checkout && exec env "${settings[@]}" VELMORA_RELAY=relay.example:7100 bash "$RUN_GUI" "$BIN" gui \
        "127.0.0.1:$THIRD_PORT") >third.out 2>third.err &
    THIRD=$!
    check "$where: serves" wait_ready "$THIRD_PORT"
    THIRD_GUI=$(gui_child "$THIRD")
    expect_eq "$where: named" "profiles and the local relay's data are kept in $where" "$(head -1 third.out)"
    check "$where: the profile there" grep -q '"profile":"default"' \
        <<<"$("${CURL[@]}" "http://127.0.0.1:$THIRD_PORT/api/whoami")"
    check "$where: identity there" test -s "$where/velmora-default-identity.bin"
    expect_eq "$where: the named relay" '{"relay":"relay.example:7100"}' \
        "$("${CURL[@]}" "http://127.0.0.1:$THIRD_PORT/api/config")"
    check "$where: no relay started" test ! -e "$where/velmora-relay.log"
    check "$where: relay port left free" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$RELAY_PORT) 2>/dev/null"
    kill "$THIRD_GUI"
    wait "$THIRD" 2>/dev/null
done 3<<ROWS
$WORK/velmora home/nested|$WORK/velmora home/nested|$WORK/xdg
$HOME/.local/share/velmora-demo||-
ROWS
check "nothing in the checkout at the end" nothing_in_checkout

# A data folder that cannot be made stops before anything starts.
touch blocker
(cd checkout && VELMORA_HOME="$WORK/blocker/data" exec bash "$RUN_GUI" "$BIN" gui "127.0.0.1:$THIRD_PORT") \
    >blocked.out 2>blocked.err
expect_eq "unusable data folder: status" 1 $?
check "unusable data folder: said" grep -qxF "cannot use the data folder $WORK/blocker/data" blocked.err
check "unusable data folder: nothing started" test ! -s blocked.out

finish
