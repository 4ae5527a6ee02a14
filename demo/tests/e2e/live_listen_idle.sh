#!/usr/bin/env bash
# A listener serves one peer at a time, so a connection that never completes
# its handshake must not hold it forever: after the listener's time limit
# (30 s; 2 s here, set through the test seam) it gives up on that connection
# and serves the peer waiting behind it.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export VELMORA_TEST_HANDSHAKE_SECONDS=2
mkdir A B

PORT=$(free_port)
ADDR="127.0.0.1:$PORT"
mkfifo A/in B/in
(cd A && exec "$BIN" listen "$ADDR" <in >out 2>err) &
LISTENER=$!
exec 7<>A/in
check "listening" wait_for A/out "listening on $ADDR"

# An idle client: connects, reads nothing, sends nothing, and notes when the
# listener closes the connection.
python3 - "$PORT" >idle.out 2>&1 7>&- <<'PY' &
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120)
while s.recv(65536):
    pass
print("closed by listener")
PY
IDLE=$!
check "idle client accepted" wait_for A/out "peer connected from"

# A real peer queues behind it.
(cd B && exec "$BIN" connect "$ADDR" "behind the idle one" <in >out 2>err) 7>&- &
CONNECTOR=$!
exec 8<>B/in
check "idle connection given up" wait_for A/err "handshake error: timed out" 90
check "queued peer served" wait_for A/out "peer> behind the idle one" 60
check "idle client saw the close" wait_for idle.out "closed by listener" 30
expect_eq "one handshake error" 1 "$(wc -l <A/err)"
exec 8>&-
check "peer left" wait_for A/out "[peer disconnected]" 30
kill $LISTENER $IDLE 2>/dev/null
exec 7>&-
finish
