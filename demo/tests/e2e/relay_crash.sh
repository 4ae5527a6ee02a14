#!/usr/bin/env bash
# A real relay killed at every step of its snapshot writes, the whole file
# through a temporary one, and deposits and the removals of pulls appended in
# place, and restarted (on a fresh port: the old one may stay unbindable for
# a while) from what it left on disk. Every deposit it acknowledged is there,
# whole and in order; the one in flight is there whole or not at all; what an
# answered pull took stays gone; nothing else is there.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
unset VELMORA_RELAY_KEY VELMORA_RELAY_TTL VELMORA_RELAY_DATA
export VELMORA_RELAY_POW=0
use_relay_frames

cat >crash.py <<'PY'
import os, socket, struct, subprocess, sys, time

import atexit, threading

import relay_frames
from relay_frames import frame, free_port, read_frame

# Relays this script started, ended with it however it ends.
STARTED = []
atexit.register(lambda: [p.kill() for p in STARTED if p.poll() is None])

BIN, STEP, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
DATA = os.path.abspath("relay-%s-%s.bin" % (MODE, STEP.replace("@", "-")))

OPS = {10: 1, 11: 2}  # deposit, take: the operation the frame kind stands for

def request(port, kind, queue, payload=b""):
    """The reply (kind, body), or None when the relay never answered."""
    # Proof of work 0: every counter passes; a fresh nonce keeps requests apart.
    header = relay_frames.request(OPS[kind], queue, payload, 0)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(frame(kind, header + payload))
            return read_frame(s)
    except OSError:
        return None

def blobs_of(body):
    count, at, out = struct.unpack(">I", body[:4])[0], 4, []
    for _ in range(count):
        n = struct.unpack(">I", body[at:at + 4])[0]
        out.append(body[at + 4:at + 4 + n])
        at += 4 + n
    return out

def start(crash):
    """A relay on a fresh port (set in `port`): a port just taken from the
    system may be taken by another program before the relay binds it, and
    then the next one is tried."""
    global port
    env = dict(os.environ, VELMORA_RELAY_DATA=DATA)
    env.pop("VELMORA_RELAY_TEST_CRASH", None)
    if crash:
        env["VELMORA_RELAY_TEST_CRASH"] = crash
    for attempt in range(5):
        port = free_port()
        with open(DATA + ".log") as f:
            started = f.read().count("persists to")
        log = open(DATA + ".log", "a")
        p = subprocess.Popen([BIN, "relay", "127.0.0.1:%d" % port], env=env, stdout=log, stderr=log)
        STARTED.append(p)
        for _ in range(600):
            with open(DATA + ".log") as f:
                text = f.read()
            if text.count("persists to") > started:
                return p
            if p.poll() is not None:
                break
            time.sleep(0.05)
        else:
            sys.exit("relay did not start")
        if "Address already in use" not in text:
            return p
    sys.exit("relay did not find a port to bind")

QA, QB = bytes([0xA1]) * 32, bytes([0xB2]) * 32
# Large blobs stored while small ones are pulled, so that removals are
# appended: QK's stays, QL's is pulled, leaving more removed than stored.
QK, QL = bytes([0xD3]) * 32, bytes([0xD4]) * 32
KEPT, BALLAST = b"K" * 20000, b"L" * 30000

open(DATA + ".log", "a").close()
relay = start(STEP)
# The first sweep writes the whole store at once: the workload starts after
# it, so that every round of the seam's count is the one meant.
for _ in range(600):
    if os.path.exists(DATA) or relay.poll() is not None:
        break
    time.sleep(0.05)

QUEUES = [QA, QB] + [bytes([0xC0 + i]) * 32 for i in range(5)] + [QK, QL]
deposits = {q: [] for q in QUEUES}  # (blob, acknowledged) in deposit order
delivered, maybe_gone = set(), set()
down = relay.poll() is not None

def deposit(q, blob):
    """Whether the relay acknowledged it; False once it is down."""
    reply = request(port, 10, q, blob)
    acked = reply is not None and reply[0] == 14
    deposits[q].append((blob, acked))
    return acked

if MODE == "steps":
    # One request at a time: every round holds one change. Appended rounds:
    # 1-2 the large blobs, 3-5 A1-A3, 6 the removal of A1-A3 (the empty pull
    # of QB writes nothing), 7-9 B1, B2, A4; then the pull of QL leaves more
    # removed than stored and writes the whole store (whole round 2);
    # appended on that file: 10 B3, 11 the removal of B1-B3.
    workload = [("d", QK, KEPT), ("d", QL, BALLAST), ("d", QA, b"A1"), ("d", QA, b"A2"), ("d", QA, b"A3"), ("p", QB),
                ("p", QA), ("d", QB, b"B1"), ("d", QB, b"B2"), ("d", QA, b"A4"), ("p", QL),
                ("d", QB, b"B3"), ("p", QB)]
    for op in workload:
        if down:
            break
        if op[0] == "d":
            down = not deposit(op[1], op[2])
        else:
            reply = request(port, 11, op[1])
            if reply is None:
                # Not answered: what it took may be gone or not.
                maybe_gone.update(b for b, _ in deposits[op[1]])
                down = True
            elif reply[0] == 12:
                delivered.update(blobs_of(reply[1]))
            else:
                sys.exit("pull refused: %r" % (reply,))
else:
    # Four clients at once, each in order into a queue of its own: rounds
    # hold several deposits and follow each other; then one at a time.
    def client(q, n):
        for k in range(n):
            if not deposit(q, b"%s-%d" % (q[:1].hex().encode(), k)):
                return
    if not down:
        threads = [threading.Thread(target=client, args=(QUEUES[2 + i], 6)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        client(QUEUES[6], 3)
    down = any(not acked for q in QUEUES for _, acked in deposits[q])
try:
    stopped = relay.wait(timeout=30) == -9
except subprocess.TimeoutExpired:
    relay.kill()
    relay.wait()
    stopped = False
if not stopped:
    sys.exit("the relay did not stop at %s (workload done: %s)" % (STEP, not down))

# A fresh port: the one the killed relay served on may refuse a bind for a while.
relay = start(None)
problems = []
for q in QUEUES:
    name = q[:1].hex()
    reply = request(port, 11, q)
    if reply is None or reply[0] != 12:
        sys.exit("restarted relay did not answer the pull of %s" % name)
    got = blobs_of(reply[1])
    order = [b for b, _ in deposits[q]]
    required = [b for b, acked in deposits[q] if acked and b not in delivered and b not in maybe_gone]
    allowed = set(order) - delivered
    if any(b not in allowed for b in got):
        problems.append("%s: unexpected %r" % (name, [b for b in got if b not in allowed]))
    if any(b not in got for b in required):
        problems.append("%s: lost %r" % (name, [b for b in required if b not in got]))
    if got != sorted(got, key=lambda b: order.index(b) if b in order else -1) or len(set(got)) != len(got):
        problems.append("%s: out of order %r" % (name, got))
relay.kill()
relay.wait()
print("; ".join(problems) if problems else "ok")
PY

STEPS="whole-half whole-written whole-synced renamed whole-done append-half append-written append-synced count-written append-done"
for step in $STEPS; do
    # Whole writes: the first sweep's (1) and the pull's that removed more
    # than it left (2). Appends: a deposit (2) and a pull's removal (6) on the
    # first whole file, and the same (10, 11) on the file the pull rewrote.
    case $step in
        append-* | count-*) rounds="2 6 10 11" ;;
        *) rounds="1 2" ;;
    esac
    for n in $rounds; do
        expect_eq "killed at $step@$n" ok "$(timeout 120 python3 crash.py "$BIN" "$step@$n" steps 2>&1)"
    done
done
# Deposits from several clients at once: rounds that follow each other, the
# sync of one round's records carrying the count of the round before.
for step in append-half append-written append-synced count-written; do
    expect_eq "killed at $step@5 among concurrent deposits" ok \
        "$(timeout 120 python3 crash.py "$BIN" "$step@5" burst 2>&1)"
done
# The count synced on its own: at the latest, each of the three deposits made
# one at a time at the end reaches it.
expect_eq "killed at append-done@3 after concurrent deposits" ok \
    "$(timeout 120 python3 crash.py "$BIN" "append-done@3" burst 2>&1)"

# Two relays on one data file: the second refuses to start, naming the file,
# and leaves the first one's file alone.
P1=$(free_port)
relay_up shared "$P1"
FIRST=$RELAY_PID
# Its first write, of the empty store, comes once at start.
for ((i = 0; i < 600; i++)); do [[ -s shared.bin ]] && break; sleep 0.1; done
before=$(sha256sum <shared.bin)
timeout 60 env VELMORA_RELAY_DATA=shared.bin "$BIN" relay "127.0.0.1:$(free_port)" >second.out 2>second.err
expect_eq "second relay on one data file: status" 1 $?
expect_eq "second relay on one data file: error" "error: another relay is using the relay store shared.bin" \
    "$(cat second.err)"
check "second relay on one data file: no banner" test ! -s second.out
expect_eq "second relay on one data file: the file untouched" "$before" "$(sha256sum <shared.bin)"
check "the first relay still serves" kill -0 "$FIRST"
relay_down "$FIRST"
# Once the first is gone, the file is free again.
relay_up shared "$(free_port)"
check "a relay starts on the file once the first is gone" kill -0 "$RELAY_PID"
relay_down "$RELAY_PID"

finish
