#!/usr/bin/env bash
# A real relay process and real clients: banner and settings, send / recv
# through passphrase mailboxes, restart from the snapshot after SIGKILL, the
# gate of a shared key, proof of work, large messages, and frames that are
# malformed, over-long or idle.
source "$(dirname "$0")/lib.sh"
require xxd timeout
cd "$WORK"
use_relay_frames

export VELMORA_RELAY_POW=8
unset VELMORA_RELAY_KEY VELMORA_RELAY_TTL VELMORA_RELAY_DATA
KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
T=120 # bound on any single client command

client() { timeout "$T" "$BIN" "$@"; }

# Raw frames for the relay, with the proof of work done here.
cat >frames.py <<'PY'
import os, socket, sys, time
from relay_frames import frame, read_frame, request

port, what = int(sys.argv[2]), sys.argv[1]
if what == "silent":
    # A relay that accepts and never answers.
    srv = socket.create_server(("127.0.0.1", port))
    print("listening", flush=True)
    conns = []
    srv.settimeout(float(sys.argv[3]))
    try:
        while True:
            conns.append(srv.accept())
    except socket.timeout:
        sys.exit(0)
if what == "hold":
    # Holds many idle connections open for a while, then closes them.
    held = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(int(sys.argv[3]))]
    print("holding", flush=True)
    time.sleep(float(sys.argv[4]))
    sys.exit(0)
if what == "flood":
    # Keeps n idle connections open until the file "stop-flood" appears (at
    # most the given seconds), opening a new one for each that the relay
    # closes; reports how many it closed.
    import select
    n, seconds = int(sys.argv[3]), float(sys.argv[4])
    poller, by_fd, closed = select.poll(), {}, 0
    def add():
        c = socket.create_connection(("127.0.0.1", port), timeout=60)
        poller.register(c, select.POLLIN)
        by_fd[c.fileno()] = c
    for _ in range(n):
        add()
    print("flooding", flush=True)
    deadline = time.time() + seconds
    while time.time() < deadline and not os.path.exists("stop-flood"):
        for fd, _ in poller.poll(100):
            c = by_fd.pop(fd)
            poller.unregister(fd)
            try:
                gone = c.recv(1) == b""
            except OSError:
                gone = True
            c.close()
            closed += gone
            add()
    print("closed", closed)
    sys.exit(0)
if what == "cap":
    # Opens n idle connections and counts those the relay closes at once.
    import select
    n, cap = int(sys.argv[3]), int(sys.argv[4])
    conns = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(n)]
    poller, by_fd, closed = select.poll(), {}, set()
    for c in conns:
        poller.register(c, select.POLLIN)
        by_fd[c.fileno()] = c
    def collect(ms):
        for fd, _ in poller.poll(ms):
            if by_fd[fd].recv(1) == b"":
                closed.add(fd)
                poller.unregister(fd)
    deadline = time.time() + 20
    while time.time() < deadline and len(closed) < n - cap:
        collect(500)
    time.sleep(1)
    collect(0)
    print(len(closed))
    sys.exit(0)
s = socket.create_connection(("127.0.0.1", port), timeout=60)
if what == "malformed":
    # Three refusals and then a good deposit, all on one connection.
    queue = os.urandom(32)
    for kind, body in [(11, bytes(87)), (12, request(2, queue, b"", 8)), (10, b"")]:
        s.sendall(frame(kind, body))
        k, b = read_frame(s)
        print(k, b.decode())
    s.sendall(frame(10, request(1, queue, b"after", 8) + b"after"))
    k, b = read_frame(s)
    print(k, len(b))
elif what == "raw":
    # Sends the hex bytes given and reports whether the relay answered.
    s.sendall(bytes.fromhex(sys.argv[3]))
    print("closed" if s.recv(1) == b"" else "answered")
elif what == "idle":
    # Sends nothing; reports what the relay did within the socket's timeout.
    s.settimeout(float(sys.argv[3]))
    try:
        print("closed" if s.recv(1) == b"" else "answered")
    except socket.timeout:
        print("still open")
PY

# --- An open relay: banner, NOTE, first snapshot --------------------------
P1=$(free_port)
# Its idle limit, 30 s, is 3 s here (a test seam), as is the silent relay's
# client's wait for a reply below, so the test need not wait the real ones out.
relay_up open "$P1" VELMORA_TEST_RELAY_WAIT_SECONDS=3
OPEN_PID=$RELAY_PID
expect_eq "open banner" "oblivious relay on 127.0.0.1:$P1 — OPEN access, PoW 8 bits, 0 msg(s) restored
  stores opaque blobs by token, burns on pull, persists to open.bin" "$(cat open.out)"
expect_eq "open NOTE line" "[relay] NOTE: running OPEN (no VELMORA_RELAY_KEY). Anyone may use it; set the key to gate access." \
    "$(cat open.err)"
for ((i = 0; i < 600; i++)); do [[ -s open.bin ]] && break; sleep 0.1; done
expect_eq "first sweep writes an empty snapshot" "00000000" "$(xxd -p open.bin 2>/dev/null)"

# An idle connection is dropped by the relay (checked at the end).
python3 frames.py idle "$P1" 150 >idle.txt 2>&1 &
IDLE_PID=$!

# A client of a relay that never answers gives up (checked at the end).
SILENT=$(free_port)
python3 frames.py silent "$SILENT" 100 >silent.txt 2>&1 &
wait_for silent.txt listening || fail "silent relay did not start"
VELMORA_TEST_RELAY_WAIT_SECONDS=3 client recv "127.0.0.1:$SILENT" "pw" >silent.out 2>silent.err &
SILENT_CLIENT=$!

# --- send, recv, recv ------------------------------------------------------
client send "127.0.0.1:$P1" "correct horse" "hello through the relay" >send.out 2>send.err
expect_eq "send status" 0 $?
check "send line 1" grep -Eq '^✓ deposited a sealed message under token [0-9a-f]{8}… — the relay cannot read it\.$' send.out
expect_eq "send line 2" "  your peer pulls it with:  recv 127.0.0.1:$P1 <same passphrase>" "$(sed -n 2p send.out)"
expect_eq "send prints two lines only" 2 "$(wc -l <send.out)"
check "send quiet on stderr" test ! -s send.err
token=$(sed -n 's/.*under token \([0-9a-f]\{8\}\)….*/\1/p' send.out)
# 12-byte nonce, 23 bytes of text, 16-byte tag.
check "relay logs the deposit" wait_for open.out "[relay] deposit under $token… (51 opaque bytes)"

client recv "127.0.0.1:$P1" "wrong horse" >wrong.out 2>&1
expect_eq "wrong passphrase finds nothing" "(no messages waiting for this queue)" "$(cat wrong.out)"

client recv "127.0.0.1:$P1" "correct horse" >recv.out 2>recv.err
expect_eq "recv status" 0 $?
expect_eq "recv output" "📬 hello through the relay
--- 1 message(s) pulled and burned from the relay ---" "$(cat recv.out)"
check "relay logs the pull" wait_for open.out "[relay] pull $token… → 1 message(s), burned"
client recv "127.0.0.1:$P1" "correct horse" >recv2.out 2>&1
expect_eq "second recv finds nothing" "(no messages waiting for this queue)" "$(cat recv2.out)"

# An empty message, and a difficulty high enough to be announced.
VELMORA_RELAY_POW=16 client send "127.0.0.1:$P1" "pw2" "" >pow.out 2>&1
expect_eq "difficulty 16 is announced" "computing proof of work (16 bits)…" "$(sed -n 1p pow.out)"
client recv "127.0.0.1:$P1" "pw2" >empty.out 2>&1
expect_eq "empty message" "📬 
--- 1 message(s) pulled and burned from the relay ---" "$(cat empty.out)"

# --- Two 40 KB messages in one queue ---------------------------------------
big1=$(head -c 40000 /dev/zero | tr '\0' 'a')
big2=$(head -c 40000 /dev/zero | tr '\0' 'b')
client send "127.0.0.1:$P1" "big" "$big1" >/dev/null 2>&1
expect_eq "first 40 KB send" 0 $?
client send "127.0.0.1:$P1" "big" "$big2" >/dev/null 2>&1
expect_eq "second 40 KB send" 0 $?
client recv "127.0.0.1:$P1" "big" >big.out 2>big.err
expect_eq "40 KB recv status" 0 $?
expect_eq "both 40 KB messages arrive in order" "📬 $big1
📬 $big2
--- 2 message(s) pulled and burned from the relay ---" "$(cat big.out)"
client recv "127.0.0.1:$P1" "big" >big2.out 2>&1
expect_eq "nothing left after the 40 KB messages" "(no messages waiting for this queue)" "$(cat big2.out)"

# --- Malformed, unknown, over-long and wrong-version frames ----------------
expect_eq "refusals on one connection, then served" "13 malformed
13 unknown
13 malformed
14 0" "$(timeout $T python3 frames.py malformed "$P1" 2>&1)"
expect_eq "over-long frame dropped" closed "$(timeout $T python3 frames.py raw "$P1" 010b00010001 2>&1)"
expect_eq "wrong version dropped" closed "$(timeout $T python3 frames.py raw "$P1" 020b00000000 2>&1)"
check "no log line for malformed requests" test -z "$(grep -e 'rejected' open.out)"
client send "127.0.0.1:$P1" "after" "still serving" >/dev/null 2>&1
client recv "127.0.0.1:$P1" "after" >after.out 2>&1
expect_eq "relay keeps serving" "📬 still serving" "$(sed -n 1p after.out)"

# --- Too little work -------------------------------------------------------
P2=$(free_port)
relay_up hard "$P2" VELMORA_RELAY_POW=20
HARD_PID=$RELAY_PID
check "banner names 20 bits" grep -qF "PoW 20 bits" hard.out
VELMORA_RELAY_POW=0 client send "127.0.0.1:$P2" "pw" "cheap" >cheap.out 2>cheap.err
expect_eq "cheap deposit status" 1 $?
expect_eq "cheap deposit error" "error: relay rejected the deposit: BadPow" "$(cat cheap.err)"
check "cheap deposit printed nothing" test ! -s cheap.out
VELMORA_RELAY_POW=0 client recv "127.0.0.1:$P2" "pw" >cheap.out 2>cheap.err
expect_eq "cheap pull error" "error: relay rejected the request: BadPow" "$(cat cheap.err)"
check "cheap pull printed nothing" test ! -s cheap.out
check "relay logs the refusal" wait_for hard.out "[relay] deposit rejected: BadPow"
relay_down "$HARD_PID"

# --- A gated relay ---------------------------------------------------------
P3=$(free_port)
relay_up gated "$P3" VELMORA_RELAY_KEY=" $KEY
"
GATED_PID=$RELAY_PID
expect_eq "gated banner" "oblivious relay on 127.0.0.1:$P3 — GATED (shared key) access, PoW 8 bits, 0 msg(s) restored" \
    "$(sed -n 1p gated.out)"
check "gated relay prints no NOTE" test ! -s gated.err
client send "127.0.0.1:$P3" "pw" "secret" >nokey.out 2>nokey.err
expect_eq "no key status" 1 $?
expect_eq "no key error" "error: relay rejected the deposit: BadCapability" "$(cat nokey.err)"
VELMORA_RELAY_KEY=${KEY:0:63} client send "127.0.0.1:$P3" "pw" "secret" >short.out 2>short.err
expect_eq "short key warns, then is refused" "relay key must be 64 hex chars (32 bytes); ignoring.
error: relay rejected the deposit: BadCapability" "$(cat short.err)"
VELMORA_RELAY_KEY=${KEY:0:63}x client send "127.0.0.1:$P3" "pw" "secret" >nonhex.out 2>nonhex.err
expect_eq "non-hex key warns too" "relay key must be 64 hex chars (32 bytes); ignoring." "$(sed -n 1p nonhex.err)"
VELMORA_RELAY_KEY=$KEY client send "127.0.0.1:$P3" "pw" "secret" >key.out 2>key.err
expect_eq "keyed send status" 0 $?
client recv "127.0.0.1:$P3" "pw" >nokeyrecv.out 2>nokeyrecv.err
expect_eq "keyless pull refused" "error: relay rejected the request: BadCapability" "$(cat nokeyrecv.err)"
VELMORA_RELAY_KEY=$KEY client recv "127.0.0.1:$P3" "pw" >keyrecv.out 2>&1
expect_eq "keyed recv" "📬 secret" "$(sed -n 1p keyrecv.out)"
relay_down "$GATED_PID"

# --- SIGKILL and restart -----------------------------------------------------
# Each restart takes a fresh port: the one a killed relay served on may
# refuse a bind for a while.
P4=$(free_port)
relay_up crash "$P4"
client send "127.0.0.1:$P4" "survive" "first" >/dev/null 2>&1
client send "127.0.0.1:$P4" "survive" "second" >/dev/null 2>&1
relay_down "$RELAY_PID"
mv crash.out crash1.out
P4=$(free_port)
relay_up crash "$P4"
check "restart banner" grep -qF "PoW 8 bits, 2 msg(s) restored" crash.out
client recv "127.0.0.1:$P4" "survive" >survive.out 2>&1
expect_eq "restored messages arrive in order" "📬 first
📬 second
--- 2 message(s) pulled and burned from the relay ---" "$(cat survive.out)"
# The pull was persisted before its reply: a second crash brings nothing back.
relay_down "$RELAY_PID"
mv crash.out crash2.out
relay_up crash "$(free_port)"
check "burned blobs stay burned" grep -qF "PoW 8 bits, 0 msg(s) restored" crash.out
relay_down "$RELAY_PID"

# --- Snapshot files --------------------------------------------------------
# A data path that ends in ".tmp" survives a crash as well.
P5=$(free_port)
env VELMORA_RELAY_DATA=store.tmp "$BIN" relay "127.0.0.1:$P5" >tmp1.out 2>/dev/null &
pid=$!
wait_for tmp1.out "persists to store.tmp" || fail "tmp relay did not start"
client send "127.0.0.1:$P5" "tmp" "kept" >/dev/null 2>&1
relay_down "$pid"
env VELMORA_RELAY_DATA=store.tmp "$BIN" relay "127.0.0.1:$(free_port)" >tmp2.out 2>/dev/null &
pid=$!
wait_for tmp2.out "persists to" || fail "tmp relay did not restart"
check "data path ending in .tmp restores" grep -qF "1 msg(s) restored" tmp2.out
relay_down "$pid"

# count 5, three whole records and a torn fourth: three restored, and the
# first sweep rewrites the file with those three.
python3 - <<'PY'
import struct
rec = lambda q, t, b: bytes([q]) * 32 + struct.pack(">QI", t, len(b)) + b
data = struct.pack(">I", 5) + rec(1, 10**12, b"one") + rec(1, 10**12, b"two") + rec(2, 10**12, b"three")
data += rec(3, 10**12, b"four")[:-2]
open("torn.bin", "wb").write(data)
PY
P6=$(free_port)
relay_up torn "$P6"
check "torn snapshot restores what fits" grep -qF "3 msg(s) restored" torn.out
expected_size=$((4 + 3 * 44 + 3 + 3 + 5))
for ((i = 0; i < 600; i++)); do [[ $(stat -c %s torn.bin) == "$expected_size" ]] && break; sleep 0.1; done
expect_eq "rewritten with the three records" "$expected_size 00000003" \
    "$(stat -c %s torn.bin) $(head -c 4 torn.bin | xxd -p)"
relay_down "$RELAY_PID"

# A snapshot that exists but cannot be read stops the relay; it is left alone.
mkdir unreadable.bin
timeout $T env VELMORA_RELAY_DATA=unreadable.bin "$BIN" relay "127.0.0.1:$(free_port)" >unr.out 2>unr.err
expect_eq "unreadable snapshot status" 1 $?
expect_eq "unreadable snapshot error" "error: reading relay snapshot: Is a directory (os error 21)" "$(cat unr.err)"
check "unreadable snapshot untouched" test -d unreadable.bin

# Blobs past their time to live are not served.
P7=$(free_port)
relay_up ttl "$P7" VELMORA_RELAY_TTL=+0
client send "127.0.0.1:$P7" "ttl" "short-lived" >/dev/null 2>&1
sleep 2
client recv "127.0.0.1:$P7" "ttl" >expired.out 2>&1
expect_eq "expired blob not served" "(no messages waiting for this queue)" "$(cat expired.out)"
relay_down "$RELAY_PID"

# --- Addresses ---------------------------------------------------------------
timeout $T "$BIN" relay "127.0.0.1:$P1" >busy.out 2>busy.err
expect_eq "busy port status" 1 $?
expect_eq "busy port error" "error: Address already in use (os error 98)" "$(cat busy.err)"
timeout $T "$BIN" relay ":$(free_port)" >nohost.out 2>nohost.err
expect_eq "bind address without a host status" 1 $?
expect_eq "bind address without a host error" "error: Host not found (authoritative)" "$(cat nohost.err)"
check "nothing bound, no banner" test ! -s nohost.out
client send "abc.onion:80" "pw" "x" >onion.out 2>onion.err
expect_eq "onion status" 1 $?
check "onion refusal" grep -qF "error: abc.onion is a .onion but this build has no Tor support — " onion.err
DEAD=$(free_port)
client recv "127.0.0.1:$DEAD" "pw" >dead.out 2>dead.err
expect_eq "dead relay error" "error: the relay at 127.0.0.1:$DEAD is not answering: Connection refused (os error 111)" "$(cat dead.err)"

# --- Idle connections never lock out a valid client ------------------------
# The relay sizes its connection cap from its descriptor limit (a real, small
# one here); at the cap a new connection closes the one that has waited
# longest. Idle connections that reconnect as fast as they are closed still
# leave every valid request served.
P8=$(free_port)
(ulimit -n 256 && exec env VELMORA_RELAY_DATA=flood.bin "$BIN" relay "127.0.0.1:$P8") >flood.out 2>flood.err &
FLOOD_PID=$!
wait_for flood.out "persists to" || fail "fd-limited relay did not start"
timeout $T python3 frames.py flood "$P8" 600 30 >flood.txt 2>&1 &
FLOODER=$!
wait_for flood.txt flooding || fail "flood did not start: $(cat flood.txt)"
served=0
for i in 1 2 3 4 5; do
    client send "127.0.0.1:$P8" "flood$i" "through the flood $i" >/dev/null 2>>flood-client.err &&
        client recv "127.0.0.1:$P8" "flood$i" >flood-recv.out 2>>flood-client.err &&
        [[ $(sed -n 1p flood-recv.out) == "📬 through the flood $i" ]] && served=$((served + 1))
done
expect_eq "every valid request served during the idle flood" 5 "$served"
check "no client error during the flood" test ! -s flood-client.err
touch stop-flood
wait "$FLOODER"
closed=$(sed -n 's/^closed //p' flood.txt)
check "idle connections were closed to make room ($closed)" test "${closed:-0}" -gt 0
check "no accept failure under the flood" test -z "$(grep 'accept failed' flood.err)"
client send "127.0.0.1:$P8" "after-flood" "still serving" >/dev/null 2>&1
client recv "127.0.0.1:$P8" "after-flood" >after-flood.out 2>&1
expect_eq "relay serves after the flood" "📬 still serving" "$(sed -n 1p after-flood.out)"
relay_down "$FLOOD_PID"

# With a low soft limit under a higher hard one, the relay raises its own:
# 300 idle connections fit, none is closed.
if (ulimit -Hn) >/dev/null && [[ $(ulimit -Hn) == unlimited || $(ulimit -Hn) -ge 1024 ]]; then
    P9=$(free_port)
    (ulimit -Sn 64 && exec env VELMORA_RELAY_DATA=cap.bin "$BIN" relay "127.0.0.1:$P9") >cap.out 2>cap.err &
    CAP_PID=$!
    wait_for cap.out "persists to" || fail "relay with a low soft limit did not start"
    expect_eq "soft limit raised: no connection closed" 0 "$(timeout $T python3 frames.py cap "$P9" 300 300 2>&1)"
    relay_down "$CAP_PID"
else
    echo "skipped: raising the soft limit (hard limit below 1024)"
fi

# --- The idle connection and the silent relay ------------------------------
wait "$SILENT_CLIENT"
expect_eq "silent relay: client gives up" 1 $?
expect_eq "silent relay error" "error: the relay did not reply in time" "$(cat silent.err)"
wait "$IDLE_PID"
expect_eq "idle connection closed by the relay" closed "$(cat idle.txt)"
relay_down "$OPEN_PID"

finish
