#!/usr/bin/env bash
# A damaged invite-answers file, with a real relay: rita answered cre's invite
# (still waiting), then her file of answers is damaged. What has nothing to do
# with that answer goes on, from the command line and from the page: sends
# to another contact (text and photo), polls (exit 1, the file named once),
# accepting a newcomer's request for rita's own invite. What needs the
# answers is refused, naming the file: answering an invite (it could only be
# kept by writing over the file), accepting a request from someone pinned
# already (answers to their invites may be in it; the other requests are
# accepted). The file stays byte for byte; once it is back, what waited goes.
source "$(dirname "$0")/lib.sh"
use_pin "$@"
cd "$WORK"
require curl

export VELMORA_RELAY_POW=4
clear_env
T=120

# invite_of PROFILE: a new invite of the profile's.
invite_of() { as "$1" invite-create | sed -n 3p; }

P=$(free_port)
R=127.0.0.1:$P
relay_up relay "$P"

pair rita sa
as sa offline-poll "$R" >/dev/null 2>&1 || fail "sa publishes prekeys"
as rita offline-poll "$R" >/dev/null 2>&1 || fail "rita publishes prekeys"
# rita answers cre's invite; cre never accepts it.
as rita invite-request "$R" "$(invite_of cre)" cre >/dev/null 2>&1 || fail "rita answers cre's invite"
# A friend request waits for rita's own invite.
as n1 invite-request "$R" "$(invite_of rita)" rita >/dev/null 2>&1 || fail "n1 answers rita's invite"
as sa offline-send "$R" rita s1 >/dev/null 2>&1 || fail "sa sends s1"

FILE=rita/velmora-rita-invite-answers.bin
NAME=velmora-rita-invite-answers.bin
check "rita keeps her answer" test -s "$FILE"
cp "$FILE" good.bin
head -c 300 /dev/urandom >"$FILE"
cp "$FILE" damaged.bin
unchanged() { check "$1: the file is left as it was" cmp -s "$FILE" damaged.bin; }

# --- The command line ----------------------------------------------------------
as rita offline-send "$R" sa r1 >send.out 2>send.err
expect_eq "send to another contact: exit 0" 0 $?
expect_eq "send to another contact: sent" "✓ 1 message(s) deposited for 'sa' (delivered when they next poll)." \
    "$(cat send.out)"
unchanged "send"

as rita offline-poll "$R" >poll.out 2>poll.err
expect_eq "poll: exit 1" 1 $?
expect_eq "poll: what came is read" "[sa] s1
✓ 1 new message(s)." "$(cat poll.out)"
expect_eq "poll: the file named once" 1 "$(grep -c "$NAME cannot be opened" poll.err)"
unchanged "poll"

as rita invite-accept "$R" >accept.out 2>accept.err
expect_eq "accept: exit 0" 0 $?
expect_eq "accept: the request accepted" 1 "$(grep -c '^✓ accepted ' accept.out)"
unchanged "accept"
N1_FP=$(as n1 whoami | sed -n 's/^your identity:   //p')
as n1 offline-poll "$R" >/dev/null 2>&1 || fail "n1 publishes prekeys"
as rita offline-send "$R" "$N1_FP" "to n1" >n1send.out 2>&1
expect_eq "send to the new contact" "✓ 1 message(s) deposited for '$N1_FP' (delivered when they next poll)." \
    "$(cat n1send.out)"

# n1 is pinned now, and answers of rita's to an invite of n1's could be in
# the file: n1's next request waits for it, n3's does not.
as n1 invite-request "$R" "$(invite_of rita)" rita >/dev/null 2>&1 || fail "n1 answers rita's invite again"
as n3 invite-request "$R" "$(invite_of rita)" rita >/dev/null 2>&1 || fail "n3 answers rita's invite"
N3_FP=$(as n3 whoami | sed -n 's/^your identity:   //p')
pins_before=$(as rita contacts)
as rita invite-accept "$R" >known.out 2>known.err
expect_eq "a pinned requester: exit 1" 1 $?
expect_eq "the new one accepted" 1 "$(grep -c "^✓ accepted '$N3_FP' " known.out)"
expect_eq "the pinned one refused, the file named once" 1 "$(grep -c "$NAME cannot be opened" known.err)"
expect_eq "the pinned one left as it was" "$pins_before" "$(as rita contacts | grep -v "$N3_FP")"
unchanged "a pinned requester"

# What needs the answers: refused, naming the file, nothing sent.
as rita invite-request "$R" "$(invite_of other)" other >new.out 2>new.err
expect_eq "answering another invite: exit 1" 1 $?
check "answering another invite: the file named" grep -q "$NAME cannot be opened" new.err
check "answering another invite: no contact pinned" test -z "$(as rita contacts | grep -w other)"
unchanged "answering another invite"

# --- The page ------------------------------------------------------------------
mkdir -p bin
printf '#!/bin/sh\nexit 0\n' >bin/xdg-open
chmod +x bin/xdg-open
as sa offline-send "$R" rita s2 >/dev/null 2>&1 || fail "sa sends s2"
as n2 invite-request "$R" "$(invite_of rita)" rita >/dev/null 2>&1 || fail "n2 answers rita's invite"
GP=$(free_port)
(cd rita && PATH="$WORK/bin:$PATH" VELMORA_PROFILE=rita VELMORA_RELAY=$R exec "$BIN" gui "127.0.0.1:$GP" \
    >../gui.out 2>../gui.err) &
GUI_PID=$!
wait_ready "$GP" || fail "the interface did not start"
G=http://127.0.0.1:$GP
post() { curl -s -w ' %{http_code}' --max-time 100 -X POST --data-binary "$2" "$G$1"; }

check "page send to another contact" grep -qE '^\{"id":"[0-9]+-[0-9]+","delivered":1\} 200$' \
    <<<"$(post /api/offline/send $'sa\n0\nr2')"
python3 - <<'PY'
import struct
name, mime = b"sa", b"image/png"
open("upload.bin", "wb").write(struct.pack(">H", len(name)) + name + b"\x00" + bytes([len(mime)]) + mime +
                               b"\x89PNG\r\n\x1a\n" + bytes(2000))
PY
check "page photo to another contact" grep -qE '^\{"id":"[0-9]+-[0-9]+","delivered":1\} 200$' \
    <<<"$(post /api/media/send @upload.bin)"
page=$(post /api/offline/poll "")
check "page poll: the message and the file named, 200" \
    grep -qE "^\\{\"messages\":\\[\\{\"contact\":\"sa\",\"id\":\"[0-9]+-[0-9]+\",\"text\":\"s2\"\\}\\],\"error\":\"[^\"]*$NAME cannot be opened[^\"]*\"\\} 200\$" \
    <<<"$page"
page=$(post /api/invite/accept "$R")
check "page accept: the new request accepted, the pinned one's refusal said" \
    grep -qE "^\\{\"accepted\":\\[\\{\"name\":\"[0-9a-f ]+\",\"sas\":\"[^\"]+\"\\}\\],\"error\":\"[^\"]*$NAME cannot be opened[^\"]*\"\\} 200\$" \
    <<<"$page"
page=$(post /api/invite/request "$R"$'\n'"$(invite_of other2)"$'\nother2')
check "page answering an invite: refused, naming the file" grep -qE "^\\{\"error\":\"[^\"]*$NAME cannot be opened[^\"]*\"\\} 400\$" \
    <<<"$page"
unchanged "the page"
kill "$GUI_PID"
wait "$GUI_PID" 2>/dev/null

as sa offline-poll "$R" >sa.out 2>&1
check "sa received what rita sent" grep -qx "\[rita\] r1" sa.out
check "sa received the page's text" grep -qx "\[rita\] r2" sa.out
check "sa received the photo" grep -qx "\[rita\] 📷 \[photo\]" sa.out

# --- The file back -------------------------------------------------------------
cp good.bin "$FILE"
as rita offline-poll "$R" >back.out 2>back.err
expect_eq "the file back: the poll goes" 0 $?
check "the file back: nothing said" test ! -s back.err
as rita invite-request "$R" "$(invite_of other)" other >again.out 2>&1
expect_eq "the file back: answering an invite goes" 0 $?
as rita invite-accept "$R" >late.out 2>&1
expect_eq "the file back: the pinned requester accepted" 1 "$(grep -c "^✓ accepted '$N1_FP' " late.out)"

finish
