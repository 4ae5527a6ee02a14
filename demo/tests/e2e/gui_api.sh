#!/usr/bin/env bash
# Two browser interfaces (profiles alice and bob, each a process in a
# directory of its own) and a real relay, driven with curl as the page would:
# an invite shown as a QR code that a scanner reads back, the friend request
# and its acceptance (both list each other with the same safety emoji, and a
# second acceptance adds nothing), an offline send that asks first without a
# prekey and goes when forced, the poll that shows it, a photo there and back
# with "nosniff", and an identity rotation that the contact applies.
source "$(dirname "$0")/lib.sh"
require curl rsvg-convert zbarimg
cd "$WORK"
unset VELMORA_PROFILE VELMORA_RELAY_KEY VELMORA_RELAY_TTL VELMORA_RELAY_DATA
export VELMORA_RELAY_POW=4

mkdir bin a b
printf '#!/bin/sh\nexit 0\n' >bin/xdg-open
chmod +x bin/xdg-open
export PATH="$WORK/bin:$PATH"

CURL=(curl -s --max-time 120)
# field PYTHON-SUBSCRIPT: the value at that place in the JSON on stdin.
field() { python3 -c "import json, sys; print(json.loads(sys.stdin.read())$1)"; }
post() { "${CURL[@]}" --data-binary "$2" "$1"; }

start_relay
export VELMORA_RELAY=$RELAY
PA=$(free_port)
PB=$(free_port)
(cd a && exec env VELMORA_PROFILE=alice "$BIN" gui "127.0.0.1:$PA") >a/gui.out 2>a/gui.err &
(cd b && exec env VELMORA_PROFILE=bob "$BIN" gui "127.0.0.1:$PB") >b/gui.out 2>b/gui.err &
check "alice's interface serves" wait_ready "$PA"
check "bob's interface serves" wait_ready "$PB"
A="http://127.0.0.1:$PA"
B="http://127.0.0.1:$PB"
ALICE_FP=$("${CURL[@]}" "$A/api/whoami" | field '["identity"]')
BOB_FP=$("${CURL[@]}" "$B/api/whoami" | field '["identity"]')

# ---- the invite and its QR code ----
INVITE=$(post "$A/api/invite/create" "" | field '["invite"]')
expect_eq "invite length" 2688 "${#INVITE}"
TYPE=$("${CURL[@]}" -o invite.svg -w '%{content_type}' "$A/api/invite/qr?d=$INVITE")
expect_eq "QR content type" "image/svg+xml" "$TYPE"
check "QR renders" rsvg-convert -o invite.png invite.svg
expect_eq "QR scans back to the invite" "$INVITE" "$(zbarimg --raw -q invite.png 2>zbar.err)"
# The side: the smallest multiple of the module count (symbol and quiet zone) at or above 260.
expect_eq "QR size rule" ok "$(python3 - invite.svg <<'PY'
import re, sys
svg = open(sys.argv[1]).read()
side = int(re.search(r'width="(\d+)"', svg).group(1))
unit = int(re.search(r' d="M\d+ \d+h(\d+)', svg).group(1))
n = side // unit
print("ok" if side % unit == 0 and (n - 8 - 17) % 4 == 0 and side >= 260 and side - n < 260 else f"side {side} unit {unit}")
PY
)"
expect_eq "QR of bad data" "400 bad qr data" "$("${CURL[@]}" -w '%{http_code} ' -o body.txt "$A/api/invite/qr?d=xyz"; cat body.txt)"

# ---- friend request and acceptance ----
REQUEST=$(post "$B/api/invite/request" "$RELAY"$'\n'"$INVITE"$'\n'"alice")
expect_eq "request names the inviter" "$ALICE_FP" "$(field '["peer"]' <<<"$REQUEST")"
SAS=$(field '["sas"]' <<<"$REQUEST")
ACCEPTED=$(post "$A/api/invite/accept" "$RELAY")
expect_eq "accepted requester" "{\"accepted\":[{\"name\":\"$BOB_FP\",\"sas\":\"$SAS\"}]}" "$ACCEPTED"
expect_eq "a second acceptance adds nothing" '{"accepted":[]}' "$(post "$A/api/invite/accept" "$RELAY")"
expect_eq "alice lists bob" "$BOB_FP" "$("${CURL[@]}" "$A/api/contacts" | field '["contacts"][0]["fp"]')"
expect_eq "bob lists alice" "alice $ALICE_FP True" \
    "$("${CURL[@]}" "$B/api/contacts" | python3 -c 'import json,sys; c=json.load(sys.stdin)["contacts"][0]; print(c["name"], c["fp"], c["ready"])')"
expect_eq "alice's safety emoji" "$SAS" "$(post "$A/api/sas" "$BOB_FP" | field '["sas"]')"
expect_eq "bob's safety emoji" "$SAS" "$(post "$B/api/sas" "alice" | field '["sas"]')"

# ---- offline messages ----
expect_eq "without a prekey the page is asked" "{\"need_pcs\":true,\"contact\":\"$BOB_FP\"}" \
    "$(post "$A/api/offline/send" "$BOB_FP"$'\n0\nhello bob')"
SENT=$(post "$A/api/offline/send" "$BOB_FP"$'\n1\nhello bob')
ID=$(field '["id"]' <<<"$SENT")
expect_eq "forced send" "{\"id\":\"$ID\",\"delivered\":1}" "$SENT"
expect_eq "bob's poll shows it" "{\"messages\":[{\"contact\":\"alice\",\"id\":\"$ID\",\"text\":\"hello bob\"}]}" \
    "$(post "$B/api/offline/poll" "")"
expect_eq "alice's poll (publishing her prekeys)" '{"messages":[]}' "$(post "$A/api/offline/poll" "")"

# ---- a photo from bob to alice ----
python3 - <<'PY'
import os, struct
photo = b"\x89PNG\r\n\x1a\n" + os.urandom(70000)
open("photo.png", "wb").write(photo)
name, mime = b"alice", b"image/png"
open("upload.bin", "wb").write(struct.pack(">H", len(name)) + name + b"\x00" + bytes([len(mime)]) + mime + photo)
PY
UPLOAD=$("${CURL[@]}" --data-binary @upload.bin "$B/api/media/send")
PHOTO_ID=$(field '["id"]' <<<"$UPLOAD")
expect_eq "photo sent with alice's prekey" "{\"id\":\"$PHOTO_ID\",\"delivered\":1}" "$UPLOAD"
expect_eq "alice's poll names the photo" \
    "{\"messages\":[{\"contact\":\"$BOB_FP\",\"id\":\"$PHOTO_ID\",\"text\":\"\\u0002$PHOTO_ID\\u0002image/png\"}]}" \
    "$(post "$A/api/offline/poll" "")"
"${CURL[@]}" -D headers.txt -o got.png "$A/api/media/$PHOTO_ID"
check "alice gets the photo's bytes" cmp -s photo.png got.png
check "nosniff" grep -qix 'x-content-type-options: nosniff' <(tr -d '\r' <headers.txt)
check "photo type" grep -qix 'content-type: image/png' <(tr -d '\r' <headers.txt)
"${CURL[@]}" -o own.png "$B/api/media/$PHOTO_ID"
check "bob keeps his own copy" cmp -s photo.png own.png
expect_eq "an id that leaves the media files" "404 not found" \
    "$("${CURL[@]}" -w '%{http_code} ' -o body.txt "$A/api/media/..%2F..%2Fvelmora-alice-identity"; cat body.txt)"

# ---- rotation and its check ----
ROTATED=$(post "$A/api/rotate" "$RELAY")
NEW_FP=$(field '["new"]' <<<"$ROTATED")
expect_eq "rotation notifies bob" "{\"new\":\"$NEW_FP\",\"notified\":1}" "$ROTATED"
check "a new identity" test "$NEW_FP" != "$ALICE_FP"
expect_eq "alice is the new identity" "$NEW_FP" "$("${CURL[@]}" "$A/api/whoami" | field '["identity"]')"
expect_eq "bob applies it" "{\"applied\":[{\"name\":\"alice\",\"new\":\"$NEW_FP\"}]}" "$(post "$B/api/rotate/check" "$RELAY")"
expect_eq "once" '{"applied":[]}' "$(post "$B/api/rotate/check" "$RELAY")"
expect_eq "bob's contact follows" "$NEW_FP" "$("${CURL[@]}" "$B/api/contacts" | field '["contacts"][0]["fp"]')"

finish
