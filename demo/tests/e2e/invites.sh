#!/usr/bin/env bash
# Profiles in directories of their own become contacts through single-use
# invites and a real relay: the texts of all three commands, the same safety
# emoji on both sides, the names each side pins (an invite between contacts
# keeps their names and root), an invite that makes one contact only (a later
# answer is never completed, and its sender learns it once and cannot send),
# a creator killed between its acceptance and the invite's removal, and the
# refusals (bad invites, one's own invite, a relay that is down, an invites store that is
# damaged or cannot be written).
source "$(dirname "$0")/lib.sh"
cd "$WORK"
use_relay_frames
export VELMORA_RELAY_POW=4
unset VELMORA_RELAY_KEY VELMORA_PROFILE VELMORA_STRICT
start_relay
mkdir A B C D E
T=120 # bound on any single client command
run() { (cd "$1" && shift && timeout "$T" "$BIN" "$@" </dev/null); }
line_after() { sed -n "s/^$2//p" "$1" | head -1; }
fp_of() { run "$1" whoami | sed -n 's/^your identity:   //p'; }

A_FP=$(fp_of A)
B_FP=$(fp_of B)

# ---- A invites B ----
run A invite-create >A/create.out 2>A/create.err
expect_eq "invite-create status" 0 $?
INVITE=$(sed -n 3p A/create.out)
expect_eq "invite-create text" "Share this single-use invite with ONE person (out-of-band — QR/link):

$INVITE

Then run:  velmora-demo invite-accept <relay>   (after they send a request)" "$(cat A/create.out)"
check "invite is 2688 lowercase hex digits" grep -Eqx '[0-9a-f]{2688}' <<<"$INVITE"
check "invite carries A's identity" test "${INVITE:0:16}" = "${A_FP// /}"

run B invite-request "$RELAY" "$INVITE" alice >B/request.out 2>B/request.err
expect_eq "invite-request status" 0 $?
B_EMOJI=$(line_after B/request.out "safety number (compare out-of-band to be sure it's really them): ")
expect_eq "invite-request text" "📌 new contact 'alice' pinned (trust-on-first-use, NOT yet verified)
    compare the safety emoji out-of-band, then run: velmora-demo verify \"alice\"
📌 added contact 'alice' ($A_FP)
safety number (compare out-of-band to be sure it's really them): $B_EMOJI
✓ friend request sent — they'll add you when they next run 'invite-accept'." "$(cat B/request.out)"
# Fields, not wc -w: without a UTF-8 locale wc counts no emoji as a word.
expect_eq "sixteen emoji" 16 "$(awk '{print NF}' <<<"$B_EMOJI")"

run A invite-accept "$RELAY" >A/accept.out 2>A/accept.err
expect_eq "invite-accept status" 0 $?
expect_eq "invite-accept text" "📌 new contact '$B_FP' pinned (trust-on-first-use, NOT yet verified)
    compare the safety emoji out-of-band, then run: velmora-demo verify \"$B_FP\"
✓ accepted '$B_FP' — safety number: $B_EMOJI
--- 1 new contact(s) added ---" "$(cat A/accept.out)"

expect_eq "A's contacts" "pinned contacts (profile 'default'):
  $B_FP  ->  $B_FP  [pinned (unverified)]" "$(run A contacts)"
expect_eq "B's contacts" "pinned contacts (profile 'default'):
  alice  ->  $A_FP  [pinned (unverified)]" "$(run B contacts)"

# The invite is spent: a second run has nothing pending.
run A invite-accept "$RELAY" >A/accept2.out 2>&1
expect_eq "second invite-accept" "no pending invites for this profile (run 'invite-create' first)." "$(cat A/accept2.out)"

# ---- B invites A, who knows B already; the invite arrives wrapped in white space, upper case ----
run B invite-create >B/create.out 2>&1
INVITE2=$(sed -n 3p B/create.out)
WRAPPED=$'  \n\t'"${INVITE2^^}"$'\n  '
run A invite-request "$RELAY" "$WRAPPED" bob >A/request.out 2>&1
expect_eq "wrapped upper-case invite status" 0 $?
A_EMOJI=$(line_after A/request.out "safety number (compare out-of-band to be sure it's really them): ")
# B is a contact of A's already: that name; the safety number is the new
# invite's, which both move over to once B accepts.
check "a new safety number" test "$A_EMOJI" != "$B_EMOJI"
expect_eq "A answers under the name B has" "✓ known contact '$B_FP' — identity matches the pin (not yet verified)
    to verify: compare the safety emoji, then run: velmora-demo verify \"$B_FP\"
📌 added contact '$B_FP' ($B_FP)
safety number (compare out-of-band to be sure it's really them): $A_EMOJI
✓ friend request sent — they'll add you when they next run 'invite-accept'." "$(cat A/request.out)"
run B invite-accept "$RELAY" >B/accept.out 2>&1
expect_eq "B accepts A under the name A has" "✓ known contact 'alice' — identity matches the pin (not yet verified)
    to verify: compare the safety emoji, then run: velmora-demo verify \"alice\"
✓ accepted 'alice' — safety number: $A_EMOJI
--- 1 new contact(s) added ---" "$(cat B/accept.out)"
# A learns of the acceptance at its next poll and moves over too: messages
# flow both ways on the new root.
expect_eq "A's poll after the acceptance" "no new messages." "$(run A offline-poll "$RELAY" 2>&1)"
run A offline-send "$RELAY" "$B_FP" "on the new root" --force-no-pcs >/dev/null 2>&1 || fail "A's send on the new root"
run B offline-send "$RELAY" alice "back on it" --force-no-pcs >/dev/null 2>&1 || fail "B's send on the new root"
expect_eq "B gets A's" "[alice] on the new root
✓ 1 new message(s)." "$(run B offline-poll "$RELAY" 2>&1)"
expect_eq "A gets B's" "[$B_FP] back on it
✓ 1 new message(s)." "$(run A offline-poll "$RELAY" 2>&1)"
expect_eq "one contact each, still" "pinned contacts (profile 'default'):
  $B_FP  ->  $B_FP  [pinned (unverified)]" "$(run A contacts)"
expect_eq "B's one contact" "pinned contacts (profile 'default'):
  alice  ->  $A_FP  [pinned (unverified)]" "$(run B contacts)"

# ---- Invites that are refused pin nothing and send nothing ----
SIG_FLIPPED="${INVITE:0:2500}$(printf '%02x' $((0x${INVITE:2500:2} ^ 1)))${INVITE:2502}"
while IFS='|' read -r what text message; do
    run C invite-request "$RELAY" "$text" carol >C/bad.out 2>C/bad.err
    expect_eq "$what: status" 1 $?
    expect_eq "$what: message" "error: $message" "$(cat C/bad.err)"
    check "$what: prints nothing" test ! -s C/bad.out
done <<EOF
odd length|${INVITE:1}|invite is not valid hex
a letter g|g${INVITE:1}|invite is not valid hex
a non-ASCII character|é${INVITE:2}|invite is not valid hex
one byte short|${INVITE:2}|malformed invite
empty|  |malformed invite
signature changed|$SIG_FLIPPED|invalid invite (bad prekey signature — wrong/forged invite)
EOF
check "refused invites pin nothing" test ! -e C/velmora-default-contacts.bin
check "but the profile has its identity" test -s C/velmora-default-identity.bin

# A relay that is down fails the request, and nothing is pinned: the creator
# becomes a contact only once the relay has the request.
DEAD="127.0.0.1:$(free_port)"
run C invite-request "$DEAD" "$INVITE" carol >C/dead.out 2>C/dead.err
expect_eq "dead relay status" 1 $?
check "dead relay error" grep -q '^error: .*Connection refused' C/dead.err
check "nothing pinned" test ! -e C/velmora-default-contacts.bin

# One's own invite is refused before anything is written or sent: the relay
# named is down, and it is never tried.
mkdir O
run O invite-create >O/create.out 2>&1
OWN=$(sed -n 3p O/create.out)
files() { (cd O && sha256sum -- * | sort); }
before=$(files)
run O invite-request "$DEAD" "$OWN" me >own.out 2>own.err
expect_eq "own invite: status" 1 $?
expect_eq "own invite: message" "error: this is your own invite" "$(cat own.err)"
check "own invite: prints nothing" test ! -s own.out
expect_eq "own invite: no file written or changed" "$before" "$(files)"
check "own invite: no contact" test ! -e O/velmora-default-contacts.bin

# A's invite went to B already. C's answer reaches the relay (C pins A), but
# A never completes it: no acceptance is deposited for C, C stays unknown to
# A, and C's next poll says, once, that someone else's answer won; offline
# sends to A then fail with those words.
LOST="'carol' accepted another answer to this invite — ask them for a new one"
run C invite-request "$RELAY" "$INVITE" carol >C/late.out 2>&1
expect_eq "late answer status" 0 $?
check "C pinned A once the relay had it" grep -qxF "📌 added contact 'carol' ($A_FP)" C/late.out
run A invite-accept "$RELAY" >A/accept3.out 2>&1
expect_eq "A completes no one else" "no pending invites for this profile (run 'invite-create' first)." "$(cat A/accept3.out)"
check "A does not know C" test "$(run A contacts | grep -c "$(fp_of C)")" -eq 0
# Written before C knows: it leaves, and can never be read.
run C offline-send "$RELAY" carol "written before it knew" --force-no-pcs >/dev/null 2>&1 || fail "C's early send"
# A mistyped relay key (ignored with a warning: the relay is open) is read,
# and warned about, once for the whole poll, answers checked included.
VELMORA_RELAY_KEY=abc run C offline-poll "$RELAY" >C/poll.out 2>C/poll.err
expect_eq "C learns it lost, and that its message never reached A" "no new messages.
$LOST; 1 message(s) you sent them were never delivered" "$(cat C/poll.out)"
check "C's history says it was never delivered" \
    grep -qE '^  \[.*\] you> written before it knew  \(never delivered\)$' <(run C history carol)
expect_eq "the poll warns of the key once" "relay key must be 64 hex chars (32 bytes); ignoring." "$(cat C/poll.err)"
run C offline-poll "$RELAY" >C/poll2.out 2>&1
expect_eq "said once" "no new messages." "$(cat C/poll2.out)"
run C offline-send "$RELAY" carol "hello?" >C/send.out 2>C/send.err
expect_eq "send to the lost creator: status" 1 $?
expect_eq "send to the lost creator: message" "error: $LOST" "$(cat C/send.err)"
run C invite-request "$RELAY" "$INVITE" carol >C/again.out 2>C/again.err
expect_eq "answering the spent invite again" "error: $LOST" "$(cat C/again.err)"
expect_eq "C still lists A" "  carol  ->  $A_FP  [pinned (unverified)]" "$(run C contacts | tail -1)"

# B won: its poll confirms that quietly, and offline messages go both ways.
run B offline-poll "$RELAY" >B/poll.out 2>&1
expect_eq "B's poll" "no new messages." "$(cat B/poll.out)"
run B offline-send "$RELAY" alice "hi A" --force-no-pcs >/dev/null 2>B/send.err
expect_eq "B sends to A" 0 $?
check "A gets it" grep -qxF "[$B_FP] hi A" <(run A offline-poll "$RELAY")
run A offline-send "$RELAY" "$B_FP" "hi B" >/dev/null 2>A/send.err
expect_eq "A sends to B" 0 $?
check "B gets it" grep -qxF "[alice] hi B" <(run B offline-poll "$RELAY")

# ---- A crash between the acceptance and the invite's removal ----
# F invites; G answers. F's invite-accept goes through a relay proxy that
# kills F the moment F's acceptance is on the relay, before F can take the
# invite out of its store. H answers after that; F's next run completes G's
# request again, never H's.
mkdir F G H
PROXY_PORT=$(free_port)
python3 - "$PROXY_PORT" "${RELAY#*:}" F/pid <<'PY' >proxy.out 2>&1 &
import os, signal, socket, sys, threading
from relay_frames import read_raw_frame
listen_port, relay_port, pid_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def frame(s):
    raw = read_raw_frame(s)
    if raw is None:
        raise EOFError
    return raw
def serve(client):
    try:
        request = frame(client)
        relay = socket.create_connection(("127.0.0.1", relay_port))
        relay.sendall(request)
        reply = frame(relay)
        relay.close()
        if request[1] == 10:  # a deposit: it is on the relay now
            os.kill(int(open(pid_file).read()), signal.SIGKILL)
            print("killed", flush=True)
        else:
            client.sendall(reply)
    except Exception:
        pass
    client.close()
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen()
print("ready", flush=True)
while True:
    threading.Thread(target=serve, args=(server.accept()[0],)).start()
PY
PROXY=$!
check "proxy ready" wait_for proxy.out ready
F_FP=$(fp_of F)
G_FP=$(fp_of G)
H_FP=$(fp_of H)
run F invite-create >F/create.out
INVITE3=$(sed -n 3p F/create.out)
run G invite-request "$RELAY" "$INVITE3" fay >G/request.out 2>&1 || fail "G's request"
G_EMOJI=$(line_after G/request.out "safety number (compare out-of-band to be sure it's really them): ")
(cd F && exec "$BIN" invite-accept "127.0.0.1:$PROXY_PORT" </dev/null >accept-killed.out 2>&1) &
echo $! >F/pid
wait $!
expect_eq "F killed after depositing" 137 $?
check "the proxy killed it" wait_for proxy.out killed
check "the invite is still in F's store" test -s F/velmora-default-invites.bin
run H invite-request "$RELAY" "$INVITE3" fay >/dev/null 2>&1 || fail "H's request"
run F invite-accept "$RELAY" >F/accept.out 2>&1
expect_eq "F completes G's request again, no one else's" "✓ known contact '$G_FP' — identity matches the pin (not yet verified)
    to verify: compare the safety emoji, then run: velmora-demo verify \"$G_FP\"
✓ accepted '$G_FP' — safety number: $G_EMOJI
--- 1 new contact(s) added ---" "$(cat F/accept.out)"
expect_eq "F knows G alone" "pinned contacts (profile 'default'):
  $G_FP  ->  $G_FP  [pinned (unverified)]" "$(run F contacts)"
expect_eq "the invite is spent" "no pending invites for this profile (run 'invite-create' first)." \
    "$(run F invite-accept "$RELAY")"
expect_eq "H learns it lost" "no new messages.
'fay' accepted another answer to this invite — ask them for a new one" "$(run H offline-poll "$RELAY")"
expect_eq "G's poll" "no new messages." "$(run G offline-poll "$RELAY")"
kill $PROXY

# ---- The invites store ----
run D invite-accept "$RELAY" >D/none.out 2>&1
expect_eq "no store: nothing pending" "no pending invites for this profile (run 'invite-create' first)." \
    "$(cat D/none.out)"
head -c 300 /dev/urandom >D/velmora-default-invites.bin
cp D/velmora-default-invites.bin D/damaged.copy
DAMAGED="error: invites store velmora-default-invites.bin cannot be opened: damaged, or sealed under another device key; move it aside to start afresh"
for cmd in invite-create "invite-accept $RELAY"; do
    run D $cmd >D/damaged.out 2>D/damaged.err
    expect_eq "damaged store: $cmd status" 1 $?
    expect_eq "damaged store: $cmd message" "$DAMAGED" "$(cat D/damaged.err)"
    check "damaged store: $cmd leaves it as it was" cmp -s D/damaged.copy D/velmora-default-invites.bin
done

# A store that cannot be written fails invite-create, which shows no invite.
# The file size limit holds for root too; the signal is ignored so the write
# fails with an error instead of ending the process.
run E whoami >/dev/null
(cd E && ulimit -f 2 && trap '' XFSZ && exec timeout "$T" "$BIN" invite-create) >E/create.out 2>E/create.err
expect_eq "unwritable store status" 1 $?
expect_eq "unwritable store message" "error: cannot write invites store velmora-default-invites.bin" "$(cat E/create.err)"
check "unwritable store: no invite shown" test ! -s E/create.out
check "unwritable store: no file left" test ! -e E/velmora-default-invites.bin

kill "$RELAY_PID"
finish
