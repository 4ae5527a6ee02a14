# Shared helpers for the end-to-end scripts. Source it; $BIN is the program.
# Not a test of its own.
set -u

# require TOOL...: the script fails at once, and says so, when a tool it needs
# is missing (scripts/install-deps installs every one): a check never skips
# itself silently.
require() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "FAIL: '$tool' is missing (scripts/install-deps installs it)" >&2
            exit 1
        fi
    done
}
# Every script takes free ports and runs raw clients with Python.
require python3

BIN=$(readlink -f "$1")
# The folder of these scripts, for the helper files beside them (the scripts
# change directory before they use them).
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FAILS=0
PASSES=0
WORK=$(mktemp -d /tmp/velmora-e2e.XXXXXX)
# KEEP_WORK=1 keeps the scratch directory for a look after a failure.
cleanup() {
    local pids
    pids=$(jobs -p)
    [[ -n $pids ]] && kill $pids 2>/dev/null
    [[ -n ${KEEP_WORK:-} ]] || rm -rf "$WORK"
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
# A free TCP port on 127.0.0.1, taken below the ephemeral range: a port the
# kernel handed out is handed out again to the next outgoing connection of
# any test running beside this one, which then holds it when our server
# binds (or when a "nothing listens there" port is dialled).
free_port() {
    python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(10000, max(low, 10001))
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
'
}
# wait_for FILE TEXT [SECONDS [COUNT]]: until at least COUNT (1) lines of FILE
# hold the fixed string TEXT; fails, saying so, after SECONDS (60).
wait_for() {
    local file=$1 text=$2 limit=$((${3:-60} * 10)) n=${4:-1} i
    for ((i = 0; i < limit; i++)); do
        if [[ -f $file ]] && (($(grep -cF -- "$text" "$file") >= n)); then return 0; fi
        sleep 0.1
    done
    echo "timed out waiting for '$text' in $file" >&2
    return 1
}
# need_python_module MODULE: true when Python has the package; otherwise it
# records a failure saying so, and the checks that need it fail rather than
# skip themselves.
need_python_module() {
    python3 -c "import $1" 2>/dev/null && return 0
    fail "Python's '$1' package is missing (scripts/install-deps installs it)"
    return 1
}
finish() {
    echo "$PASSES passed, $FAILS failed"
    [[ $FAILS -eq 0 ]]
}
# Waits (at most SECONDS, 60 by default) until FILE holds TEXT (fixed string).
wait_for_text() { # wait_for_text file text [seconds]
    local i
    for ((i = 0; i < ${3:-60} * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for '$2' in $1" >&2
    return 1
}
# Starts a relay on a free port of 127.0.0.1 with its store in the current
# directory, logging to relay.out and relay.err; sets RELAY (its address) and
# RELAY_PID. Clients should export a low VELMORA_RELAY_POW to match.
start_relay() {
    local port
    port=$(free_port)
    RELAY="127.0.0.1:$port"
    rm -f relay.out relay.err  # a banner left from an earlier relay must not pass for this one's
    VELMORA_RELAY_DATA="$PWD/relay-store.bin" "$BIN" relay "$RELAY" >relay.out 2>relay.err &
    RELAY_PID=$!
    wait_for_text relay.out "persists to" || fail "the relay did not start: $(cat relay.err)"
}

# wait_exit PID: its exit status once it has ended; 124 after 30 s.
wait_exit() {
    local i
    for ((i = 0; i < 300; i++)); do
        if ! kill -0 "$1" 2>/dev/null; then
            wait "$1"
            return $?
        fi
        sleep 0.1
    done
    return 124
}

# relay_up NAME PORT [VAR=value...]: a relay on 127.0.0.1:PORT with its store
# in NAME.bin, logging to NAME.out/.err; sets RELAY_PID.
relay_up() {
    local name=$1 port=$2
    shift 2
    # The last run's log goes first: the shell truncates it only once the
    # background job starts, and its banner must not pass for the new one.
    rm -f "$name.out" "$name.err"
    env VELMORA_RELAY_DATA="$name.bin" "$@" "$BIN" relay "127.0.0.1:$port" >"$name.out" 2>"$name.err" &
    RELAY_PID=$!
    wait_for_text "$name.out" "persists to" 60 || fail "relay $name did not start: $(cat "$name.err")"
}
# relay_down PID: kills a relay at once, as a crash would.
relay_down() {
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# use_relay_frames: Python run from here on imports relay_frames (raw relay
# frames, beside these scripts) and leaves no bytecode in the checkout.
use_relay_frames() {
    export PYTHONPATH="$E2E_DIR${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
}

# wait_ready PORT: until a browser interface on 127.0.0.1:PORT answers
# (about 10 s at most); for scripts that require curl.
wait_ready() {
    local i
    for ((i = 0; i < 200; i++)); do
        curl -s --max-time 20 -o /dev/null "http://127.0.0.1:$1/api/config" && return 0
        sleep 0.05
    done
    return 1
}

# ---- profiles, contacts and stand-in relays, for the scripts that use them ----

# use_pin "$@": PIN is the contact fixture velmora-test-pin (from ctest's
# environment, or as the script's second argument); the script fails at once
# without it. Call it before leaving the directory the script started in.
use_pin() {
    PIN=$(readlink -f "${VELMORA_TEST_PIN:-${2:-}}")
    [[ -x $PIN ]] || { echo "FAIL: the contact fixture velmora-test-pin is missing" >&2; exit 1; }
}
# clear_env: no variable that steers the program (a relay's key, lifetime and
# store, the default relay and profile, strict mode, the test seams) comes in
# from the caller; a script sets the ones it wants after.
clear_env() {
    unset VELMORA_RELAY VELMORA_RELAY_KEY VELMORA_RELAY_TTL VELMORA_RELAY_DATA VELMORA_PROFILE VELMORA_STRICT \
        VELMORA_TEST_KILL_AT VELMORA_TEST_STOP_AT VELMORA_TEST_FAIL_WRITE VELMORA_TEST_CLOCK_OFFSET \
        VELMORA_TEST_RELAY_WAIT_SECONDS VELMORA_TEST_LOCK_NOTICE_SECONDS VELMORA_TEST_LOCK_WAIT_SECONDS
}
# profile_dir PROFILE: the directory a profile lives in, one of its own name.
# A script that keeps its profiles elsewhere defines its own after sourcing
# this file: the helpers below look it up when they run.
profile_dir() { printf '%s\n' "$1"; }
# as PROFILE COMMAND...: the program for that profile, in its directory, with
# no input, ended after T seconds (the script sets T).
as() {
    local who=$1 dir
    shift
    dir=$(profile_dir "$who")
    mkdir -p "$dir"
    (cd "$dir" && VELMORA_PROFILE=$who timeout "$T" "$BIN" "$@" </dev/null)
}
# public_key PROFILE: the profile's full public key, in hex.
public_key() { as "$1" whoami | sed -n 's/^full public key: //p'; }
# fp PROFILE: the first 16 hex digits of it, which name its files.
fp() { public_key "$1" | cut -c1-16; }
# pair A B: A and B become contacts under each other's profile names, with
# one fresh shared root, through the fixture (use_pin).
pair() {
    local ka kb root
    ka=$(public_key "$1")
    kb=$(public_key "$2")
    root=$(python3 -c 'import os; print(os.urandom(32).hex())')
    (cd "$(profile_dir "$1")" && VELMORA_PROFILE=$1 "$PIN" "$2" "$kb" "$root") >/dev/null ||
        fail "fixture pins $2 for $1"
    (cd "$(profile_dir "$2")" && VELMORA_PROFILE=$2 "$PIN" "$1" "$ka" "$root") >/dev/null ||
        fail "fixture pins $1 for $2"
}
# texts: the texts of a history listing on standard input, one a line, without
# their times and senders.
texts() { sed -n 's/^  \[[^]]*UTC\] [a-z]*> //p'; }
# proxy MODE LOG ARGS...: relay_proxy.py in that mode on a free port, logging
# to LOG (after use_relay_frames); sets PROXY (its address) and PROXY_PID.
proxy() {
    local mode=$1 log=$2 port
    shift 2
    port=$(free_port)
    rm -f "$log" "$log.ready"
    python3 "$E2E_DIR/relay_proxy.py" "$mode" "$port" "$log" "$@" >"$log.ready" &
    PROXY_PID=$!
    PROXY=127.0.0.1:$port
    wait_for_text "$log.ready" listening 30 || fail "proxy $mode did not start"
}
# proxy_down: stops the last proxy started.
proxy_down() { kill "$PROXY_PID" 2>/dev/null; wait "$PROXY_PID" 2>/dev/null; }
