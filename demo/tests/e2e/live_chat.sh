#!/usr/bin/env bash
# Two people in two directories chat live over 127.0.0.1: a listener that
# survives broken clients, banners and safety emoji, text both ways, files of
# awkward sizes and of one name, disconnects on either side, history replay
# on reconnect, a verified pin, the other way round filed under the names
# both already have, and the warning when the listener's identity changes
# (the newcomer filed apart).
source "$(dirname "$0")/lib.sh"
cd "$WORK"
mkdir A B

# A raw client that reads the listener's hello, then misbehaves.
raw_client() { # raw_client port mode
    python3 - "$1" "$2" <<'PY'
import socket, struct, sys
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
def read_exact(n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            sys.exit("listener closed early")
        out += chunk
    return out
head = read_exact(6)
assert head[0] == 1 and head[1] == 1, head
read_exact(struct.unpack(">I", head[2:])[0])
if mode == "kind":
    s.sendall(bytes([1, 4]) + struct.pack(">I", 1216) + bytes(1216))
elif mode == "short":
    s.sendall(bytes([1, 5]) + struct.pack(">I", 100) + bytes(100))
elif mode == "hangup":
    s.sendall(bytes([1, 5, 0]))
    s.shutdown(socket.SHUT_WR)
# The listener closes the connection once it has given up on us.
while s.recv(4096):
    pass
PY
}
line_after() { sed -n "s/^$2//p" "$1" | head -1; }

(cd A && "$BIN" whoami >whoami.txt) && (cd B && "$BIN" whoami >whoami.txt)
A_FP=$(line_after A/whoami.txt "your identity:   ")
B_FP=$(line_after B/whoami.txt "your identity:   ")
PORT=$(free_port)
ADDR="127.0.0.1:$PORT"
SUFFIX="post-quantum session established ✓ (X25519 + ML-KEM-768 — direct (fast, NOT anonymous))"

# Nothing listens yet: connect fails at once and pins nothing.
(cd B && "$BIN" connect "$ADDR" hi </dev/null >refused.out 2>refused.err)
expect_eq "refused status" 1 $?
expect_eq "refused text" "error: Connection refused (os error 111)" "$(cat B/refused.err)"
check "refused pins nothing" test ! -e B/velmora-default-contacts.bin

mkfifo A/in
(cd A && exec "$BIN" listen "$ADDR" <in >out 2>err) &
LISTENER=$!
exec 7<>A/in
check "listening" wait_for A/out "listening on $ADDR (direct TCP — fast, NOT anonymous); always-on, waiting for peers..."
expect_eq "listener identity line" "your identity: $A_FP" "$(head -1 A/out)"

# Broken clients get a handshake error each; the listener goes on.
for mode in kind short hangup; do
    raw_client "$PORT" "$mode" 7>&-
    check "raw client '$mode' saw the listener close" test $? -eq 0
done
check "three waiting lines" wait_for A/out "--- waiting for the next peer (Ctrl-C to stop) ---" 60 3
expect_eq "handshake errors" "handshake error: expected an authenticated reply
handshake error: malformed auth reply
handshake error: unexpected end of file" "$(cat A/err)"

# ---- First session ----
mkfifo B/in
(cd B && exec "$BIN" connect "$ADDR" "hello from B" <in >out1 2>err1) 7>&- &
CONNECTOR=$!
exec 8<>B/in
check "B chat ready" wait_for B/out1 "--- chat ready"
check "A got the first message" wait_for A/out "peer> hello from B"

expect_eq "B's opening lines" "your identity: $B_FP
connected to $ADDR
$SUFFIX
verified peer identity: $A_FP" "$(head -4 B/out1)"
check "A banner" grep -qxF "$SUFFIX" A/out
check "A sees B's whoami fingerprint" grep -qxF "verified peer identity: $B_FP" A/out
A_EMOJI=$(line_after A/out "safety check (compare with your peer out-of-band): ")
B_EMOJI=$(line_after B/out1 "safety check (compare with your peer out-of-band): ")
expect_eq "same safety emoji" "$A_EMOJI" "$B_EMOJI"
# Fields, not wc -w: without a UTF-8 locale wc counts no emoji as a word.
expect_eq "sixteen emoji" 16 "$(awk '{print NF}' <<<"$A_EMOJI")"
check "A pins B by fingerprint" grep -qxF "📌 new contact '$B_FP' pinned (trust-on-first-use, NOT yet verified)" A/out
check "B pins A by address" grep -qxF "📌 new contact '$ADDR' pinned (trust-on-first-use, NOT yet verified)" B/out1
check "B echoes its first message" grep -qxF "you> hello from B" B/out1

echo "hi from A" >&7
check "B got A's text" wait_for B/out1 "peer> hi from A"
echo "hi from B" >&8
check "A got B's text" wait_for A/out "peer> hi from B"

# Files from B to A of 0, 8192, 8193 bytes and 1 MiB, and one the other way.
: >B/f0.bin
head -c 8192 /dev/urandom >B/f8192.bin
head -c 8193 /dev/urandom >B/f8193.bin
head -c 1048576 /dev/urandom >B/f1m.bin
for f in f0 f8192 f8193 f1m; do
    size=$(stat -c %s "B/$f.bin")
    echo "/file $f.bin" >&8
    check "$f arrives" wait_for A/out "✓ received file '$f.bin' ($size bytes) -> recv-$f.bin"
    check "$f identical" cmp -s "B/$f.bin" "A/recv-$f.bin"
    check "$f announced" grep -qxF "[receiving file '$f.bin' ($size bytes) -> recv-$f.bin]" A/out
    check "$f sent line" wait_for B/out1 "you> [sent file '$f.bin' ($size bytes)]"
done
# Two files of one name, and two whose names clean alike: every one is kept,
# announced under the name it was written to, readable by A alone.
mkdir B/one B/two
printf 'first report\n' >B/one/report.pdf
printf 'second report\n' >B/two/report.pdf
printf 'photo\n' >B/фото.jpg
printf 'file\n' >B/файл.jpg
while read -r path size saved; do
    echo "/file $path" >&8
    name=${path##*/}
    check "$path arrives as $saved" wait_for A/out "✓ received file '$name' ($size bytes) -> $saved"
    check "$path kept whole in $saved" cmp -s "B/$path" "A/$saved"
done <<'FILES'
one/report.pdf 13 recv-report.pdf
two/report.pdf 14 recv-report (2).pdf
фото.jpg 6 recv-____.jpg
файл.jpg 5 recv-____ (2).jpg
FILES
expect_eq "received files are A's alone" "600 600 600 600" \
    "$(cd A && stat -c %a recv-report.pdf 'recv-report (2).pdf' recv-____.jpg 'recv-____ (2).jpg' | xargs)"
printf 'from A\n' >A/a.txt
echo "/file a.txt" >&7
check "A's file arrives" wait_for B/out1 "✓ received file 'a.txt' (7 bytes) -> recv-a.txt"
check "A's file identical" cmp -s A/a.txt B/recv-a.txt

# B's input ends: B leaves without error, A reports it and waits again.
exec 8>&-
wait_exit $CONNECTOR
expect_eq "B exit status" 0 $?
check "B printed nothing on stderr" test ! -s B/err1
check "A sees the disconnect" wait_for A/out "[peer disconnected]"
check "A waits for the next peer" wait_for A/out "--- waiting for the next peer (Ctrl-C to stop) ---" 60 4
check "B did not report a disconnect itself" test "$(grep -c 'peer disconnected' B/out1)" -eq 0

# ---- Second session: history replay; then the listener dies ----
(cd A && "$BIN" verify "$B_FP" >verify.out 2>&1)
expect_eq "verify status" 0 $?
rm B/in
mkfifo B/in
(cd B && exec "$BIN" connect "$ADDR" "" <in >out2 2>err2) 7>&- &
CONNECTOR=$!
exec 8<>B/in
check "B chat ready again" wait_for B/out2 "--- chat ready"
check "A replays" wait_for A/out "--- end of history ---"
expect_eq "B's replay" "--- 3 earlier message(s) with this contact ---
  [history] you> hello from B
  [history] peer> hi from A
  [history] you> hi from B
--- end of history ---" "$(sed -n '/^--- 3 earlier/,/^--- end of history/p' B/out2)"
expect_eq "A's replay" "--- 3 earlier message(s) with this contact ---
  [history] peer> hello from B
  [history] you> hi from A
  [history] peer> hi from B
--- end of history ---" "$(sed -n '/^--- 3 earlier/,/^--- end of history/p' A/out)"
check "A's verified pin" grep -qxF "✅ known contact '$B_FP' — identity matches your VERIFIED pin" A/out
check "B's known pin" grep -qxF "✓ known contact '$ADDR' — identity matches the pin (not yet verified)" B/out2
check "empty message sends nothing" test "$(grep -c '^you>' B/out2)" -eq 0

# The listener goes away while B's input stays open: B ends at once.
kill $LISTENER
wait $LISTENER 2>/dev/null
wait_exit $CONNECTOR
expect_eq "B exit after the listener died" 0 $?
check "B reports the disconnect" grep -qxF "[peer disconnected]" B/out2
exec 8>&- 7>&-

# ---- The other way round: B listens, A connects; both know each other ----
# One person, one contact: each side files the chat under the name it has
# for the other (B: the address it once dialled, A: B's fingerprint), and
# neither list gains a name.
A_LIST=$(cd A && "$BIN" contacts)
B_LIST=$(cd B && "$BIN" contacts)
PORT2=$(free_port)
ADDR2="127.0.0.1:$PORT2"
mkfifo A/in2 B/in2
(cd B && exec "$BIN" listen "$ADDR2" <in2 >out4 2>err4) &
LISTENER=$!
exec 9<>B/in2
check "B listening" wait_for B/out4 "listening on $ADDR2"
(cd A && exec "$BIN" connect "$ADDR2" "hello from A" <in2 >out4 2>err4) 9>&- &
CONNECTOR=$!
exec 6<>A/in2
check "B got A's text" wait_for B/out4 "peer> hello from A"
echo "hello back from B" >&9
check "A got B's text" wait_for A/out4 "peer> hello back from B"
check "A files it under B's contact" grep -qxF "✅ known contact '$B_FP' — identity matches your VERIFIED pin" A/out4
check "B files it under A's contact" grep -qxF "✓ known contact '$ADDR' — identity matches the pin (not yet verified)" B/out4
exec 6>&-
wait_exit $CONNECTOR
expect_eq "A's connect exit" 0 $?
kill $LISTENER
wait $LISTENER 2>/dev/null
exec 9>&-
expect_eq "A's contacts unchanged" "$A_LIST" "$(cd A && "$BIN" contacts)"
expect_eq "B's contacts unchanged" "$B_LIST" "$(cd B && "$BIN" contacts)"
check "A's history with B" grep -qF "you> hello from A" <(cd A && "$BIN" history "$B_FP")
check "B's history with A" grep -qF "you> hello back from B" <(cd B && "$BIN" history "$ADDR")
check "no history under the new address" test ! -e "A/velmora-default-history-127_0_0_1_$PORT2.bin"

# ---- Third session: the listener comes back with a new identity ----
rm A/velmora-default-identity.bin A/in B/in
mkfifo A/in B/in
(cd A && exec "$BIN" listen "$ADDR" <in >out3 2>err3) &
LISTENER=$!
exec 7<>A/in
check "listening again" wait_for A/out3 "listening on $ADDR"
A_FP2=$(line_after A/out3 "your identity: ")
check "new listener identity" test "$A_FP2" != "$A_FP"
(cd B && exec "$BIN" connect "$ADDR" <in >out3 2>err3) 7>&- &
CONNECTOR=$!
exec 8<>B/in
check "B chat ready third time" wait_for B/out3 "--- chat ready"
expect_eq "changed identity warning" "⚠️  WARNING: identity for '$ADDR' has CHANGED since you pinned it!
     previously pinned: $A_FP
     now presenting:    $A_FP2
     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting." \
    "$(grep -A3 -F 'WARNING: identity' B/out3)"
# The address now answers for someone else: never filed into the history of
# the one pinned there, but under the newcomer's fingerprint.
check "B pins the new identity under its fingerprint" grep -qxF "📌 new contact '$A_FP2' pinned (trust-on-first-use, NOT yet verified)" B/out3
echo "after the change" >&8
check "chat still works" wait_for A/out3 "peer> after the change"
exec 8>&-
wait_exit $CONNECTOR
expect_eq "B exit third time" 0 $?
check "the newcomer's history" grep -qF "you> after the change" <(cd B && "$BIN" history "$A_FP2")
check "not in the history of the one pinned at the address" test "$(cd B && "$BIN" history "$ADDR" | grep -c 'after the change')" -eq 0
kill $LISTENER
exec 7>&-
finish
