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
finish() {
    echo "$PASSES passed, $FAILS failed"
    [[ $FAILS -eq 0 ]]
}
