# Shared helpers for the end-to-end scripts. Source it; $BIN is the program.
set -u
BIN=$(readlink -f "$1")
FAILS=0
PASSES=0
WORK=$(mktemp -d /tmp/velmora-e2e.XXXXXX)
cleanup() {
    local pids
    pids=$(jobs -p)
    [[ -n $pids ]] && kill $pids 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

pass() { PASSES=$((PASSES + 1)); }
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
check() { # check "description" test-args...
    local what=$1
    shift
    if "$@"; then pass; else fail "$what"; fi
}
expect_eq() { # expect_eq "description" expected actual
    if [[ "$2" == "$3" ]]; then pass; else
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -20 >&2
    fi
}
# A free TCP port on 127.0.0.1.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# wait_for FILE TEXT [SECONDS]: until FILE holds TEXT (fixed string).
wait_for() {
    local i
    for ((i = 0; i < ${3:-60} * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# start_relay NAME PORT [VAR=value...]: a relay logging to NAME.out/.err;
# sets RELAY_PID and waits for the end of its banner.
start_relay() {
    local name=$1 port=$2
    shift 2
    env VELMORA_RELAY_DATA="$name.bin" "$@" "$BIN" relay "127.0.0.1:$port" >"$name.out" 2>"$name.err" &
    RELAY_PID=$!
    wait_for "$name.out" "persists to" || fail "relay $name did not start: $(cat "$name.err")"
}

stop_relay() {
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

finish() {
    echo "$PASSES passed, $FAILS failed"
    [[ $FAILS -eq 0 ]]
}
