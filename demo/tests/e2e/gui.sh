#!/usr/bin/env bash
# The browser interface as a process, driven with curl: banner, the browser
# opener (a stand-in on PATH that records what it was given and inherited),
# the already-running path, when no opener can be started (no desktop, none
# on PATH, one that fails) and its output kept off the terminal, bind failures, the warning for a non-loopback
# address, the route table, HEAD, keep-alive, body limits, Host and Origin
# refusals, and a restart while the opened "browser" still lives.
source "$(dirname "$0")/lib.sh"
require curl
cd "$WORK"
unset VELMORA_PROFILE VELMORA_RELAY

# The stand-in browser opener: records its arguments and every socket it
# inherited, then lives on like a browser would.
mkdir bin
cat >bin/xdg-open <<SH
#!/usr/bin/env bash
echo "\$\$" >>"$WORK/opener-pids.txt"
echo "\$*" >>"$WORK/opened.txt"
for fd in /proc/\$\$/fd/*; do
    target=\$(readlink "\$fd")
    [[ \$target == socket:* ]] && echo "\${fd##*/} \$target" >>"$WORK/inherited.txt"
done
exec sleep 30
SH
chmod +x bin/xdg-open
export PATH="$WORK/bin:$PATH"
# A desktop session, as far as the program can tell: the opener is started.
export DISPLAY=:0
unset WAYLAND_DISPLAY
touch opened.txt inherited.txt opener-pids.txt
stop_openers() { xargs -r kill <opener-pids.txt 2>/dev/null; }

CURL=(curl -s --max-time 20)
# wait_lines FILE N: until FILE has N lines.
wait_lines() {
    local i
    for ((i = 0; i < 200; i++)); do
        (($(wc -l <"$1") >= $2)) && return 0
        sleep 0.05
    done
    return 1
}

PORT=$(free_port)
URL="http://127.0.0.1:$PORT"
"$BIN" gui "127.0.0.1:$PORT" >gui.out 2>gui.err &
GUI=$!
check "server answers" wait_ready "$PORT"
expect_eq "banner" $'\n  velmora GUI ready — opening your browser:\n      '"$URL"$'\n  (close this window to quit)\n\n.' \
    "$(cat gui.out; echo .)"
check "nothing on stderr for a loopback bind" test ! -s gui.err
check "browser opened" wait_lines opened.txt 1
expect_eq "opener's argument" "$URL" "$(head -1 opened.txt)"
expect_eq "no socket inherited by the opener" "" "$(cat inherited.txt)"

# ---- routes and conventions ----
status() { "${CURL[@]}" -o /dev/null -w '%{http_code}' "$@"; }
expect_eq "GET /api/config" '{"relay":""}' "$("${CURL[@]}" "$URL/api/config")"
expect_eq "whoami creates the identity" 200 "$(status "$URL/api/whoami")"
check "identity file" test -f velmora-default-identity.bin
expect_eq "trailing slash" 404 "$(status "$URL/api/whoami/")"
expect_eq "upper case" 404 "$(status "$URL/API/WHOAMI")"
expect_eq "POST on a GET route" 405 "$(status -X POST "$URL/api/whoami")"
allow() { "${CURL[@]}" -D - -o /dev/null "$@" | tr -d '\r' | sed -n 's/^[Aa]llow: //p'; }
expect_eq "Allow of a GET route" "GET,HEAD" "$(allow -X POST "$URL/api/whoami")"
expect_eq "Allow of a POST route" "POST" "$(allow "$URL/api/sas")"
HEAD_OUT=$("${CURL[@]}" -I "$URL/api/contacts" | tr -d '\r')
check "HEAD status" grep -q '^HTTP/1.1 200' <<<"$HEAD_OUT"
check "HEAD content type" grep -qi '^content-type: application/json$' <<<"$HEAD_OUT"
check "HEAD content length of the GET body" grep -qi '^content-length: 15$' <<<"$HEAD_OUT"
expect_eq "verify of nobody" '{"error":"unknown contact"}' "$("${CURL[@]}" --data-binary ' nobody ' "$URL/api/verify")"
expect_eq "UTF-8 refusal" "400 Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0" \
    "$(printf '\xff' | "${CURL[@]}" -w '%{http_code} ' -o body.txt --data-binary @- "$URL/api/verify"; cat body.txt)"
# curl sends Expect: 100-continue for bodies this large.
head -c 2097153 /dev/zero | tr '\0' a >big.txt
expect_eq "413 over the limit" "413 Failed to buffer the request body: length limit exceeded" \
    "$("${CURL[@]}" -w '%{http_code} ' -o body.txt --data-binary @big.txt "$URL/api/history"; cat body.txt)"
head -c 2097152 /dev/zero | tr '\0' a >limit.txt
expect_eq "a body at the limit reaches the handler" '{"messages":[]}' \
    "$("${CURL[@]}" --data-binary @limit.txt "$URL/api/history")"
"${CURL[@]}" -v "$URL/api/contacts" "$URL/api/config" "$URL/missing" >/dev/null 2>keepalive.txt
check "keep-alive: one connection for three requests" grep -q "Re-using existing connection" keepalive.txt
expect_eq "one connection made" 1 "$(grep -c '^\* Connected to' keepalive.txt)"

# ---- where requests come from ----
expect_eq "foreign Host" 403 "$(status -H "Host: rebound.example:$PORT" "$URL/api/whoami")"
expect_eq "localhost Host" 200 "$(status -H "Host: localhost:$PORT" "$URL/api/contacts")"
expect_eq "cross-origin POST" 403 \
    "$(status -H 'Origin: http://evil.example' --data-binary x "$URL/api/contact/remove")"
expect_eq "same-origin POST" 200 "$(status -H "Origin: $URL" --data-binary x "$URL/api/history")"

# ---- another instance ----
"$BIN" gui "127.0.0.1:$PORT" >second.out 2>second.err
expect_eq "second instance exits 0" 0 $?
expect_eq "already-running line" "velmora is already running — opening it: $URL" "$(cat second.out)"
check "second instance: nothing on stderr" test ! -s second.err
check "browser opened again" wait_lines opened.txt 2
expect_eq "first instance still serves" 200 "$(status "$URL/api/contacts")"
# Run without a command word: the default address, whichever way it is taken.
: >default.out
"$BIN" >default.out 2>default.err &
DEFAULT=$!
default_seen() {
    grep -qxF "      http://127.0.0.1:8088" default.out ||
        grep -qxF "velmora is already running — opening it: http://127.0.0.1:8088" default.out
}
for ((i = 0; i < 200; i++)); do default_seen && break; sleep 0.05; done
check "no command: the default address" default_seen
kill "$DEFAULT" 2>/dev/null
wait "$DEFAULT" 2>/dev/null

# Every descriptor of the server is close-on-exec (the standard three aside).
for info in /proc/$GUI/fdinfo/*; do
    fd=${info##*/}
    ((fd <= 2)) && continue
    target=$(readlink "/proc/$GUI/fd/$fd" 2>/dev/null) || continue
    flags=$(awk '/^flags:/ {print $2}' "$info")
    # Sockets, and files of ours; the test's runner may hand down others.
    [[ $target == socket:* || $target == "$WORK"/* ]] || continue
    (( (8#$flags & 8#2000000) != 0 )) || fail "descriptor $fd ($target) is inherited by children"
done

# The opened browser outlives the server; the port must not stay taken.
kill "$GUI"
wait "$GUI" 2>/dev/null
"$BIN" gui "127.0.0.1:$PORT" >restart.out 2>restart.err &
GUI=$!
check "restart serves while the opened browser still runs" wait_ready "$PORT"
check "restart printed the banner" grep -qF "velmora GUI ready" restart.out
kill "$GUI"
wait "$GUI" 2>/dev/null

# An unrelated program on a port counts as an instance.
HELD_PORT=$(free_port)
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(); print("up", flush=True); time.sleep(30)' "$HELD_PORT" >holder.out &
HOLDER=$!
for ((i = 0; i < 200; i++)); do grep -q up holder.out && break; sleep 0.05; done
timeout 20 "$BIN" gui "127.0.0.1:$HELD_PORT" >held.out 2>held.err
expect_eq "port held by another program: exit 0" 0 $?
expect_eq "port held by another program" "velmora is already running — opening it: http://127.0.0.1:$HELD_PORT" "$(cat held.out)"
kill "$HOLDER"

# ---- bind failures and the open warning ----
"$BIN" gui 127.0.0.1 >noport.out 2>noport.err
expect_eq "no port: exit 1" 1 $?
expect_eq "no port: the bind error" "error: invalid socket address" "$(cat noport.err)"
check "no port: no banner" test ! -s noport.out
"$BIN" gui 192.0.2.1:$PORT >nolocal.out 2>nolocal.err
expect_eq "address not local: exit 1" 1 $?
check "address not local: the system's text" grep -q "^error: Cannot assign requested address (os error 99)$" nolocal.err

OPEN_PORT=$(free_port)
"$BIN" gui "0.0.0.0:$OPEN_PORT" >open.out 2>open.err &
OPEN=$!
check "all interfaces: serves" wait_ready "$OPEN_PORT"
check "all interfaces: page address as given" grep -qxF "      http://0.0.0.0:$OPEN_PORT" open.out
check "all interfaces: warning on stderr" grep -q "WARNING.*no authentication" open.err
kill "$OPEN"
wait "$OPEN" 2>/dev/null

# ---- when the browser cannot be opened ----
# Openers that talk on both streams; one opens the browser, one fails as
# xdg-open does without a browser for the desktop. Each notes that it ran.
mkdir empty-bin
for kind in talking failing; do
    mkdir "$kind-bin"
    cat >"$kind-bin/xdg-open" <<SH
#!/bin/sh
echo "\$\$" >"$WORK/opener.pid"
echo "opener chatter on stdout"
echo "opener chatter on stderr" >&2
[ "$kind" = talking ]
SH
    chmod +x "$kind-bin/xdg-open"
done
# reaped: until the opener that ran has been reaped.
reaped() {
    local i pid
    for ((i = 0; i < 200; i++)); do
        [[ -s opener.pid ]] && pid=$(cat opener.pid) && [[ ! -e /proc/$pid ]] && return 0
        sleep 0.05
    done
    return 1
}
# what | environment | PATH | opener started | told to open it
while IFS='|' read -r -u 3 what environment path started told; do
    # A port of its own for each: the last one's may refuse a bind for a while.
    TELL_PORT=$(free_port)
    TELL_URL="http://127.0.0.1:$TELL_PORT"
    BANNER=$'\n  velmora GUI ready — opening your browser:\n      '"$TELL_URL"$'\n  (close this window to quit)\n\n'
    TOLD="open $TELL_URL in your browser"
    rm -f opener.pid
    env -u DISPLAY -u WAYLAND_DISPLAY $environment PATH="$WORK/$path" "$BIN" gui "127.0.0.1:$TELL_PORT" \
        >tell.out 2>tell.err &
    TELL=$!
    check "$what: serves" wait_ready "$TELL_PORT"
    [[ $started == yes ]] && check "$what: opener ran and was reaped" reaped
    expected=$BANNER
    if [[ $told == yes ]]; then
        check "$what: told" wait_for tell.out "$TOLD" 20
        expected+=$TOLD$'\n'
    fi
    kill "$TELL"
    wait "$TELL" 2>/dev/null
    expect_eq "$what: output" "$expected." "$(cat tell.out; echo .)"
    check "$what: nothing on stderr" test ! -s tell.err
    [[ $started == no ]] && check "$what: no opener started" test ! -e opener.pid
done 3<<ROWS
no desktop||talking-bin|no|yes
empty display names|DISPLAY= WAYLAND_DISPLAY=|talking-bin|no|yes
no opener on PATH|DISPLAY=:0|empty-bin|no|yes
a failing opener|DISPLAY=:0|failing-bin|yes|yes
an opener that works, on X|DISPLAY=:0|talking-bin|yes|no
an opener that works, on Wayland|WAYLAND_DISPLAY=wayland-0|talking-bin|yes|no
ROWS
# Already running, and no desktop: the address in words.
TELL_PORT=$(free_port)
TELL_URL="http://127.0.0.1:$TELL_PORT"
TOLD="open $TELL_URL in your browser"
"$BIN" gui "127.0.0.1:$TELL_PORT" >/dev/null 2>&1 &
TELL=$!
check "an instance to find" wait_ready "$TELL_PORT"
rm -f opener.pid
env -u DISPLAY PATH="$WORK/talking-bin" "$BIN" gui "127.0.0.1:$TELL_PORT" >held.out 2>held.err
expect_eq "already running without a desktop" "velmora is already running — opening it: $TELL_URL
$TOLD" "$(cat held.out)"
check "already running without a desktop: no opener started" test ! -e opener.pid
kill "$TELL"
wait "$TELL" 2>/dev/null

stop_openers
finish
