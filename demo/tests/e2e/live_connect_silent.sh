#!/usr/bin/env bash
# `connect` never hangs on a peer that accepts and then says nothing, or sends
# its hello and then nothing: after the handshake's time limit (30 s, the
# same as the listener's; 2 s here, set through the test seam) the command
# fails like any failed handshake, with status 1 and nothing pinned. Both
# peers are tried at once, so the test waits out the limit once.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export VELMORA_TEST_HANDSHAKE_SECONDS=2

cat >peer.py <<'PY'
import os, socket, struct, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
srv = socket.create_server(("127.0.0.1", port))
print("listening", flush=True)
conn, _ = srv.accept()
if mode == "hello":
    # A well-formed hello: an X25519 key, and an ML-KEM-768 key of 768
    # coefficients below q packed in 12 bits each, then its 32-byte seed.
    # The connecting side answers it and waits for the confirm.
    import random
    t = [random.randrange(3329) for _ in range(768)]
    ek = b"".join(bytes([a & 0xFF, (a >> 8) | ((b & 0xF) << 4), b >> 4]) for a, b in zip(t[::2], t[1::2]))
    body = os.urandom(32) + ek + os.urandom(32)
    conn.sendall(bytes([1, 1]) + struct.pack(">I", len(body)) + body)
time.sleep(float(sys.argv[3]))
PY

wait_for() { # wait_for file text
    local i
    for ((i = 0; i < 300; i++)); do
        [[ -f $1 ]] && grep -qF -- "$2" "$1" && return 0
        sleep 0.1
    done
    return 1
}

pids=()
for mode in silent hello; do
    mkdir "$mode"
    port=$(free_port)
    echo "$port" >"$mode/port"
    python3 peer.py "$port" "$mode" 120 >"$mode/peer.out" 2>&1 &
    check "$mode peer listening" wait_for "$mode/peer.out" listening
    (cd "$mode" && exec timeout 90 "$BIN" connect "127.0.0.1:$port" hi </dev/null >out 2>err) &
    pids+=($!)
done
for i in 0 1; do
    mode=$([[ $i == 0 ]] && echo silent || echo hello)
    wait "${pids[$i]}"
    expect_eq "$mode peer: status" 1 $?
    expect_eq "$mode peer: error" "error: handshake timed out after 2 s" "$(cat "$mode/err")"
    expect_eq "$mode peer: connected first" "connected to 127.0.0.1:$(cat "$mode/port")" "$(sed -n 2p "$mode/out")"
    check "$mode peer: nothing pinned" test ! -e "$mode/velmora-default-contacts.bin"
done

finish
