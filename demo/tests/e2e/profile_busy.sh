#!/usr/bin/env bash
# A profile held by another velmora-demo process that has stopped (SIGSTOP)
# while it holds the profile lock: every command that needs the lock says
# after a moment which process it waits for, then gives up with that error
# within the limit, having changed nothing; the interface answers 503 with
# the same text; and a page send whose client gave up while it waited is
# never sent, not even once the holder goes on; nor does a page's listener
# whose peer came while it waited outlive the page. The limits come from the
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

# alice lives in a, bob in b, carol (no contact of alice's) in c.
profile_dir() {
    case $1 in
        bob) echo b ;;
        carol) echo c ;;
        *) echo a ;;
    esac
}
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
# within SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
within() {
    local limit=$(($1 * 10)) i
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
# listening PORT: something listens on 127.0.0.1:PORT (looked up, not dialled:
# a listener takes the first peer that dials it).
listening() { grep -qE "^ *[0-9]+: 0100007F:$(printf '%04X' "$1") 00000000:0000 0A " /proc/net/tcp; }
not_listening() { ! listening "$1"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
no_lock_fds() { (($(lock_fds "$1") == 0)); }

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
check "the abandoned send stopped waiting" within 10 no_lock_fds $GUI2

# --- a page's listener whose peer waits for the profile ends with the page ----
# The page listens over /ws; carol connects; the listener has her handshake
# and waits for the profile to pin her. The page goes: the listener stops
# waiting at once (the real limit applies here), its port closes, carol's
# connection ends, and alice's profile never learns of her, not even once the
# holder goes on.
as carol whoami >/dev/null
LP=$(free_port)
# The page: the WebSocket handshake, its command, then every message it gets
# on standard output, one a line; it goes when killed, as a closed tab does.
python3 - "$GP2" "listen 127.0.0.1:$LP" >page.out 2>page.err <<'PY' &
import base64, os, socket, struct, sys
port, command = int(sys.argv[1]), sys.argv[2].encode()
s = socket.create_connection(("127.0.0.1", port))
host = f"127.0.0.1:{port}"
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
f = s.makefile("rb")
status = f.readline()
assert b" 101 " in status, status
while f.readline() not in (b"\r\n", b""):
    pass
assert len(command) < 126
mask = os.urandom(4)
s.sendall(bytes([0x81, 0x80 | len(command)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(command)))
while True:
    head = f.read(2)
    if len(head) < 2:
        break
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", f.read(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", f.read(8))[0]
    body = f.read(n)
    if head[0] & 0x0F == 8:
        break
    print(body.decode().replace("\n", ": "), flush=True)
print("[closed by the interface]", flush=True)
PY
PAGE=$!
check "the page's listener is up" wait_for page.out "sys: listening on 127.0.0.1:$LP" 20
check "its port is bound" within 10 listening "$LP"
mkfifo c/in
(cd c && VELMORA_PROFILE=carol exec "$BIN" connect "127.0.0.1:$LP" <in >out 2>err) &
PEER=$!
exec 9<>c/in
check "the listener waits for the holder to pin carol" wait_for gui2.err "$NOTICE" 20 2
expect_eq "the waiting listener holds the lock file open" 1 "$(lock_fds $GUI2)"
kill $PAGE
wait $PAGE 2>/dev/null
check "the listener stopped waiting with the page" within 10 no_lock_fds $GUI2
check "the listener's port closed with the page" within 10 not_listening "$LP"
check "carol's connect ended with the listener" within 10 ended $PEER
exec 9>&-
check "carol was told" grep -qF "[peer disconnected]" c/out
expect_eq "the page was told nothing after listening" "sys: listening on 127.0.0.1:$LP — share this address; waiting for a peer…" "$(cat page.out)"
expect_eq "the listener: nothing changed" "$BEFORE" "$(state)"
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
expect_eq "alice never pinned the page's peer" "bob" "$(as alice contacts | sed -n 's/^  \(.*\)  ->  .*/\1/p')"
kill $GUI2
relay_down $RELAY_PID
finish
