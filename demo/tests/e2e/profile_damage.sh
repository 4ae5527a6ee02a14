#!/usr/bin/env bash
# A damaged profile file is never taken for an empty one and never written
# over: every command that reads or writes a store stops with status 1 and a
# message naming the file, and every profile file is byte for byte as it was.
# The profile comes from a real live chat; the damages are a table (cut,
# emptied, a byte flipped at the start, middle or end, a byte appended,
# another device's file) applied to each store under each command that uses
# it. Writes that fail are errors too, and only an absent file starts afresh.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
mkdir A B

wait_for() { # wait_for file text
    local i
    for ((i = 0; i < 600; i++)); do
        [[ -f $1 ]] && grep -qF -- "$2" "$1" && return 0
        sleep 0.1
    done
    return 1
}

# ---- A real profile: B connects to A and says hello ----
PORT=$(free_port)
ADDR="127.0.0.1:$PORT"
HIST="velmora-default-history-127_0_0_1_$PORT.bin"
mkfifo A/in
(cd A && exec "$BIN" listen "$ADDR" <in >out 2>err) &
LISTENER=$!
exec 7<>A/in  # the listener's input stays open until it has the message
check "listening" wait_for A/out "listening on $ADDR"
(cd B && timeout 60 "$BIN" connect "$ADDR" hello </dev/null >out 2>err) 7>&-
expect_eq "fixture chat status" 0 $?
check "listener kept the message" wait_for A/out "peer> hello"
kill "$LISTENER" 2>/dev/null
wait "$LISTENER" 2>/dev/null
exec 7>&-
for f in devkey identity contacts; do
    check "fixture has its $f file" test -s "B/velmora-default-$f.bin"
done
check "fixture has its history file" test -s "B/$HIST"
A_HIST=$(cd A && ls velmora-default-history-*.bin)

mkdir good other
cp B/velmora-default-*.bin good/
# The same stores of another device (A), for "sealed under another key".
cp A/velmora-default-identity.bin other/identity.bin
cp A/velmora-default-contacts.bin other/contacts.bin
cp "A/$A_HIST" other/history.bin
head -c 32 /dev/urandom >other/devkey.bin

# damage <file> <kind> <other-file>
damage() {
    python3 - "$1" "$2" "$3" <<'PY'
import shutil, sys
path, kind, other = sys.argv[1:]
data = bytearray(open(path, "rb").read())
if kind == "other-device":
    shutil.copyfile(other, path)
    sys.exit(0)
if kind == "truncated":
    data = data[: len(data) // 2]
elif kind == "empty":
    data = bytearray()
elif kind == "flip-start":
    data[0] ^= 1
elif kind == "flip-middle":
    data[len(data) // 2] ^= 1
elif kind == "flip-end":
    data[-1] ^= 1
elif kind == "appended":
    data += b"\0"
open(path, "wb").write(data)
PY
}

files_state() { (cd run && sha256sum velmora-* 2>/dev/null | sort); }

# run_cmd <command...>: in the profile under test, bounded.
run_cmd() { (cd run && timeout 20 "$BIN" "$@" </dev/null >../out.txt 2>../err.txt); }

DEAD=$(free_port)  # nothing listens there: a damage that is missed shows up as another error
declare -A USES=(
    [devkey]="whoami|contacts|history $ADDR|verify $ADDR|remove $ADDR|connect $ADDR|listen 127.0.0.1:$DEAD"
    [identity]="whoami|connect $ADDR|listen 127.0.0.1:$DEAD"
    [contacts]="contacts|verify $ADDR|remove $ADDR|connect $ADDR|listen 127.0.0.1:$DEAD"
    [history]="history $ADDR|connect $ADDR"
)
ADVICE="cannot be opened: damaged, or sealed under another device key; move it aside to start afresh"
for store in devkey identity contacts history; do
    if [[ $store == history ]]; then file=$HIST; else file="velmora-default-$store.bin"; fi
    IFS='|' read -ra commands <<<"${USES[$store]}"
    for kind in truncated empty flip-start flip-middle flip-end appended other-device; do
        # A device key of the right length that is not the profile's is
        # found out by the first store it fails to open.
        expected="error: .*$file $ADVICE\$"
        if [[ $store == devkey ]]; then
            case $kind in
                truncated | empty | appended)
                    expected="error: .*$file cannot be opened: damaged \(a device key is exactly 32 bytes\); move it aside to start afresh\$" ;;
                *) expected="error: .*velmora-default-[a-z0-9_-]+\.bin $ADVICE\$" ;;
            esac
        fi
        for cmd in "${commands[@]}"; do
            what="$store/$kind/${cmd%% *}"
            rm -rf run && mkdir run && cp good/* run/
            damage "run/$file" "$kind" "other/$store.bin"
            before=$(files_state)
            # shellcheck disable=SC2086
            run_cmd $cmd
            expect_eq "$what: status" 1 $?
            check "$what: names the file ($(cat err.txt))" grep -Eq -- "$expected" err.txt
            expect_eq "$what: one line on stderr" 1 "$(wc -l <err.txt)"
            check "$what: nothing on stdout" test ! -s out.txt
            expect_eq "$what: files untouched" "$before" "$(files_state)"
        done
    done
done

# ---- Failed writes are errors ----
# No file of the command may grow past 16 bytes (this holds for root too,
# unlike permissions); every store is longer.
# Its output goes through pipes, which the limit does not touch.
no_writes() {
    (cd run && python3 -c '
import resource, signal, subprocess, sys
def limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
r = subprocess.run(sys.argv[1:], preexec_fn=limit, stdin=subprocess.DEVNULL, capture_output=True)
open("../out.txt", "wb").write(r.stdout)
open("../err.txt", "wb").write(r.stderr)
sys.exit(r.returncode)' "$BIN" "$@")
}
rm -rf run && mkdir run && cp good/* run/
before=$(files_state)
no_writes verify "$ADDR"
expect_eq "verify that cannot save: status" 1 $?
expect_eq "verify that cannot save: says what failed" \
    "error: could not mark '$ADDR' as verified: cannot write contacts file velmora-default-contacts.bin: File too large (os error 27)" \
    "$(cat err.txt)"
check "verify that cannot save: no success line" test ! -s out.txt
no_writes remove "$ADDR"
expect_eq "remove that cannot save: status" 1 $?
expect_eq "remove that cannot save: says what failed" \
    "error: could not remove '$ADDR': cannot write contacts file velmora-default-contacts.bin: File too large (os error 27)" \
    "$(cat err.txt)"
expect_eq "failed writes leave every file as it was" "$before" "$(files_state)"

rm -rf run && mkdir run
no_writes whoami
expect_eq "new profile that cannot be stored: status" 1 $?
check "new profile that cannot be stored: names the key file" \
    grep -qx "error: cannot write device key file velmora-default-devkey.bin: File too large (os error 27)" err.txt
check "new profile that cannot be stored: no identity shown" test ! -s out.txt
check "new profile that cannot be stored: no key left behind" test -z "$(ls run)"

# ---- Only an absent file starts afresh ----
rm -rf run && mkdir run && cp good/* run/
rm run/velmora-default-identity.bin
run_cmd whoami
expect_eq "absent identity: a new one" 0 $?
check "absent identity: stored" test -s run/velmora-default-identity.bin
rm run/velmora-default-contacts.bin "run/$HIST"
run_cmd contacts
expect_eq "absent contacts: none" "(no pinned contacts for profile 'default')" "$(cat out.txt)"
run_cmd history "$ADDR"
expect_eq "absent history: none" "(no message history with '$ADDR' for profile 'default')" "$(cat out.txt)"

finish
