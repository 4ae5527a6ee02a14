#!/usr/bin/env bash
# The profile commands as a user meets them: contacts, history, verify and
# remove on an empty profile, then on a profile whose stores were sealed
# independently of this program with Python's cryptography package, checking
# what the commands print and what they write back.
source "$(dirname "$0")/lib.sh"
cd "$WORK"

# run <expected stdout> <args...>: status 0, nothing on stderr, exact stdout.
run() {
    local expected=$1
    shift
    "$BIN" "$@" >out.txt 2>err.txt
    expect_eq "status of '$*'" 0 $?
    check "stderr empty for '$*'" test ! -s err.txt
    expect_eq "output of '$*'" "$expected" "$(cat out.txt)"
}

# ---- empty profile ----
mkdir empty && cd empty
run "(no pinned contacts for profile 'default')" contacts
run "(no message history with 'x' for profile 'default')" history x
run "no pinned contact named 'x' (run 'contacts' to list them)." verify x
run "no pinned contact named 'x'." remove x
run "no pinned contact named 'José €' (run 'contacts' to list them)." verify "José €"
run "(no message history with '../../escape' for profile 'default')" history ../../escape
check "nothing written by the read-only answers" test -z "$(ls velmora-*contacts* velmora-*history* 2>/dev/null)"
VELMORA_PROFILE=alice run "(no pinned contacts for profile 'alice')" contacts
VELMORA_PROFILE=alice run "(no message history with 'bob' for profile 'alice')" history bob
cd ..

# ---- populated profile ----
if ! need_python_module cryptography; then
    finish
    exit $?
fi

mkdir full && cd full
"$BIN" whoami >/dev/null  # creates the device key

# seal <label> <file> <plaintext-hex> / open <label> <file>: the documented
# at-rest seal, written independently of the program.
cat >seal.py <<'PY'
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
op, label, path = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
dev = open("velmora-default-devkey.bin", "rb").read()
def key(salt):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"velmora/v1/at-rest/" + label).derive(dev)
if op == "seal":
    salt = os.urandom(16)
    pt = bytes.fromhex(sys.argv[4])
    open(path, "wb").write(salt + ChaCha20Poly1305(key(salt)).encrypt(bytes(12), pt, label))
else:
    blob = open(path, "rb").read()
    print(ChaCha20Poly1305(key(blob[:16])).decrypt(bytes(12), blob[16:], label).hex())
PY
CL=velmora/contacts-at-rest/v1
HL=velmora/message-log-at-rest/v1
k() { python3 -c "print('$1' * 32)"; }
name() { printf '%04x%s' "${#1}" "$(printf '%s' "$1" | od -An -tx1 | tr -d ' \n')"; }
text() { local h; h=$(printf '%s' "$2" | od -An -tx1 | tr -d ' \n'); printf '%s%016x%08x%s' "$1" "$3" $((${#h} / 2)) "$h"; }

# Contacts: "Bob" (key 22.., unverified, no root), "bob" (key 11.., verified, root 33..).
BOB_UPPER="$(name Bob)$(k 22)0000"
BOB_LOWER="$(name bob)$(k 11)0101$(k 33)"
python3 seal.py seal $CL velmora-default-contacts.bin "01${BOB_UPPER}${BOB_LOWER}"
# bob's history: one line sent at 0 ms, one received at 2000-02-29 00:00:00.
python3 seal.py seal $HL velmora-default-history-bob.bin "$(text 00 hi 0)$(text 01 'hello back' 951782400000)"

run "pinned contacts (profile 'default'):
  Bob  ->  2222 2222 2222 2222  [pinned (unverified)]
  bob  ->  1111 1111 1111 1111  [✓ verified]" contacts
run "conversation with 'bob' (2 message(s)):
  [1970-01-01 00:00:00 UTC] you> hi
  [2000-02-29 00:00:00 UTC] peer> hello back" history bob
run "(no message history with 'Bob' for profile 'default')" history Bob

run "✓ contact 'Bob' marked as verified." verify Bob
expect_eq "verify wrote the exact record" "01$(name Bob)$(k 22)0100${BOB_LOWER}" \
    "$(python3 seal.py open $CL velmora-default-contacts.bin)"
run "pinned contacts (profile 'default'):
  Bob  ->  2222 2222 2222 2222  [✓ verified]
  bob  ->  1111 1111 1111 1111  [✓ verified]" contacts

run "no pinned contact named 'BOB'." remove BOB
check "a name differing in case removes no history" test -f velmora-default-history-bob.bin
run "removed contact 'bob' and its message history." remove bob
check "history file deleted" test ! -e velmora-default-history-bob.bin
expect_eq "remove wrote the remaining record" "01$(name Bob)$(k 22)0100" \
    "$(python3 seal.py open $CL velmora-default-contacts.bin)"
run "(no message history with 'bob' for profile 'default')" history bob
run "pinned contacts (profile 'default'):
  Bob  ->  2222 2222 2222 2222  [✓ verified]" contacts

# A history sealed under another device key is an error that names the
# file, never a history that is not there.
cp velmora-default-devkey.bin devkey.keep
head -c 32 /dev/urandom >velmora-default-devkey.bin
python3 seal.py seal $HL velmora-default-history-Bob.bin "$(text 00 hi 0)"
cp devkey.keep velmora-default-devkey.bin
"$BIN" history Bob >out.txt 2>err.txt
expect_eq "status of 'history Bob' sealed elsewhere" 1 $?
expect_eq "error of 'history Bob' sealed elsewhere" \
    "error: history file velmora-default-history-Bob.bin cannot be opened: damaged, or sealed under another device key; move it aside to start afresh" \
    "$(cat err.txt)"
check "nothing printed for 'history Bob' sealed elsewhere" test ! -s out.txt

finish
