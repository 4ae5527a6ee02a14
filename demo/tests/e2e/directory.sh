#!/usr/bin/env bash
# Directory through a real relay: A and B become contacts by invite, A
# publishes where it listens, B looks A up by identity and dials it; the chat
# is filed under the contacts both already have. Two
# publications in one second never share a seq (the later one is found), a
# listener with another identity at A's published address is refused before
# any message, and strict mode refuses the dial after the lookup.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export VELMORA_RELAY_POW=4
unset VELMORA_RELAY_KEY VELMORA_PROFILE VELMORA_STRICT
start_relay
mkdir A B C D
T=120 # bound on any single client command
run() { (cd "$1" && shift && timeout "$T" "$BIN" "$@" </dev/null); }
fp_of() { run "$1" whoami | sed -n 's/^your identity:   //p'; }
counter() { xxd -p "$1/velmora-default-dir-seq.bin"; }
ONION_LINE="'alice' publishes a .onion, but this build has no Tor support (rebuild velmora-demo with the anonymous transport enabled to reach it there)"
DEAD="127.0.0.1:$(free_port)"

A_FP=$(fp_of A)
C_FP=$(fp_of C)
run A invite-create >A/create.out
run B invite-request "$RELAY" "$(sed -n 3p A/create.out)" alice >/dev/null || fail "invite-request"
run A invite-accept "$RELAY" >/dev/null || fail "invite-accept"
B_FP=$(fp_of B)

# ---- Nothing to publish, nobody to look up: the relay is never asked ----
run D dir-publish "$DEAD" abc.onion >D/publish.out 2>&1
expect_eq "no contacts: status" 0 $?
expect_eq "no contacts: text" \
    "no contacts with an established pairwise root yet — connect to someone once, then re-run." "$(cat D/publish.out)"
check "no contacts: no counter" test ! -e D/velmora-default-dir-seq.bin
run B dir-lookup "$DEAD" nobody >B/nobody.out 2>&1
expect_eq "unknown contact: status" 0 $?
expect_eq "unknown contact: text" "no pinned contact named 'nobody' (run 'contacts' to list them)." "$(cat B/nobody.out)"
run B dir-lookup "$RELAY" alice >B/none.out 2>&1
expect_eq "nothing published yet" "(no current directory record for 'alice' — have they published one?)" "$(cat B/none.out)"

# ---- Publish and look up ----
A_PORT=$(free_port)
run A dir-publish "$RELAY" abc.onion "127.0.0.1:$A_PORT" >A/publish.out 2>A/publish.err
expect_eq "publish status" 0 $?
expect_eq "publish text" "  ✓ published to '$B_FP'
✓ published your address to 1 contact(s) — they can now find you by identity." "$(cat A/publish.out)"
check "publish counter is 8 bytes" test "$(stat -c %s A/velmora-default-dir-seq.bin)" -eq 8
run B dir-lookup "$RELAY" alice >B/lookup.out 2>B/lookup.err
expect_eq "lookup status" 0 $?
expect_eq "lookup text" "📇 'alice' ($A_FP) — current address(es):
   onion:  abc.onion
   direct: 127.0.0.1:$A_PORT  (calls — reveals IP to you)" "$(cat B/lookup.out)"

# Two more publications at once: each takes the next seq, and the last one
# is the one found (with a shared seq the earlier would win).
FIRST=$(counter A)
run A dir-publish "$RELAY" first.onion >/dev/null
VELMORA_RELAY_POW=16 run A dir-publish "$RELAY" second.onion "127.0.0.1:$A_PORT" >A/publish16.out
check "counter moves on" test $((16#$(counter A))) -gt $((16#$FIRST))
expect_eq "proof-of-work line at 16 bits" "computing proof of work (16 bits per contact)…" "$(head -1 A/publish16.out)"
expect_eq "the latest record is found" "📇 'alice' ($A_FP) — current address(es):
   onion:  second.onion
   direct: 127.0.0.1:$A_PORT  (calls — reveals IP to you)" "$(run B dir-lookup "$RELAY" alice)"

# ---- Dial A where it listens ----
mkfifo A/in B/in
(cd A && exec "$BIN" listen "127.0.0.1:$A_PORT" <in >listen.out 2>listen.err) &
LISTENER=$!
exec 7<>A/in
check "A listening" wait_for_text A/listen.out "listening on 127.0.0.1:$A_PORT"
(cd B && exec timeout "$T" "$BIN" dial "$RELAY" alice <in >dial.out 2>dial.err) 7>&- &
DIALER=$!
exec 8<>B/in
check "B chat ready" wait_for_text B/dial.out "--- chat ready"
expect_eq "dial opening lines" "$ONION_LINE
dialing 'alice' by identity over a direct connection → 127.0.0.1:$A_PORT
your identity: $B_FP
connected to 127.0.0.1:$A_PORT
post-quantum session established ✓ (X25519 + ML-KEM-768 — direct (fast, NOT anonymous))
verified peer identity: $A_FP" "$(head -6 B/dial.out)"
echo "hello via dial" >&8
check "A got B's text" wait_for_text A/listen.out "peer> hello via dial"
echo "hello back" >&7
check "B got A's text" wait_for_text B/dial.out "peer> hello back"
exec 8>&-
wait_exit $DIALER
expect_eq "dial exit status" 0 $?
# One person, one contact: the dial is filed under the contact dialled, on
# both sides, and neither list gains a name.
check "B's pin is the contact dialled" grep -qxF "✓ known contact 'alice' — identity matches the pin (not yet verified)" B/dial.out
expect_eq "B's contacts after the dial" "pinned contacts (profile 'default'):
  alice  ->  $A_FP  [pinned (unverified)]" "$(run B contacts)"
expect_eq "A's contacts after the dial" "pinned contacts (profile 'default'):
  $B_FP  ->  $B_FP  [pinned (unverified)]" "$(run A contacts)"
check "B's history with alice" grep -qF "you> hello via dial" <(run B history alice)
check "A's history with B" grep -qF "peer> hello via dial" <(run A history "$B_FP")
kill $LISTENER
wait $LISTENER 2>/dev/null
exec 7>&-

# ---- Another identity at the published address is refused ----
C_PORT=$(free_port)
run A dir-publish "$RELAY" abc.onion "127.0.0.1:$C_PORT" >/dev/null
rm A/in B/in
mkfifo C/in B/in
(cd C && exec "$BIN" listen "127.0.0.1:$C_PORT" <in >listen.out 2>listen.err) &
LISTENER=$!
exec 7<>C/in
check "C listening" wait_for_text C/listen.out "listening on 127.0.0.1:$C_PORT"
(cd B && exec timeout "$T" "$BIN" dial "$RELAY" alice <in >impostor.out 2>impostor.err) 7>&- &
DIALER=$!
exec 8<>B/in
wait_exit $DIALER
expect_eq "impostor: status" 1 $?
expect_eq "impostor: error" "error: 'alice' did not answer at 127.0.0.1:$C_PORT: the peer's identity $C_FP is not the pinned $A_FP; refusing the session" "$(cat B/impostor.err)"
check "impostor: no chat" test "$(grep -c -e '--- chat ready' -e '^you>' -e '^peer>' B/impostor.out)" -eq 0
check "impostor: not pinned" test "$(run B contacts | grep -c "127.0.0.1:$C_PORT")" -eq 0
check "C saw the session end" wait_for_text C/listen.out "--- waiting for the next peer (Ctrl-C to stop) ---"
check "C got no message" test "$(grep -c '^peer>' C/listen.out)" -eq 0
exec 8>&-
kill $LISTENER
wait $LISTENER 2>/dev/null
exec 7>&-

# ---- Strict mode: looked up, announced, then refused ----
VELMORA_STRICT=1 run B dial "$RELAY" alice >B/strict.out 2>B/strict.err
expect_eq "strict: status" 3 $?
expect_eq "strict: output" "$ONION_LINE
dialing 'alice' by identity over a direct connection → 127.0.0.1:$C_PORT" "$(cat B/strict.out)"
expect_eq "strict: refusal" "VELMORA_STRICT is set: refusing the non-anonymous 'connect' transport (fail-closed).
Use the anonymous Tor path instead: tor-listen / tor-connect." "$(cat B/strict.err)"

# ---- Only an onion address ----
run A dir-publish "$RELAY" only.onion >/dev/null
run B dial "$RELAY" alice >B/onion.out 2>&1
expect_eq "onion only: status" 0 $?
expect_eq "onion only: text" "$ONION_LINE" "$(cat B/onion.out)"

kill "$RELAY_PID"
finish
