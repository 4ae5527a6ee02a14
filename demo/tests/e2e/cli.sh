#!/usr/bin/env bash
# The command line as a user meets it: usage text, exit statuses, strict
# mode, the absent anonymous transport and the profile's first files.
source "$(dirname "$0")/lib.sh"
cd "$WORK"

read -r -d '' USAGE <<'TXT'
usage (set VELMORA_PROFILE to pick an identity):
  velmora-demo listen  <bind-addr>            (direct TCP, fast)
  velmora-demo connect <peer-addr> [message]   (direct TCP, fast)
  velmora-demo tor-listen                      (anonymous, via Tor)
  velmora-demo tor-connect <xxxx.onion> [message]
  velmora-demo whoami                          (show your identity)
  velmora-demo contacts                        (list pinned contacts)
  velmora-demo history <contact>               (show a stored conversation)
  velmora-demo verify  <contact>               (mark a contact verified)
  velmora-demo remove  <contact>               (forget a contact + its history)
  velmora-demo relay <bind-addr>               (run an oblivious store-and-forward relay)
  velmora-demo send <relay> <passphrase> <msg> (deposit a message for an offline peer)
  velmora-demo recv <relay> <passphrase>       (pull waiting messages)
  velmora-demo dir-publish <relay> <onion> [ip:port]  (publish your address to contacts)
  velmora-demo dir-lookup <relay> <contact>    (resolve a contact's address by identity)
  velmora-demo dial <relay> <contact>          (resolve by identity AND connect)
  velmora-demo invite-create                   (create a single-use invite to share)
  velmora-demo invite-request <relay> <invite> <name>  (use an invite; add the creator)
  velmora-demo invite-accept <relay>           (accept pending friend requests)
  velmora-demo rotate <relay>                  (rotate your identity; notify contacts)
  velmora-demo rotate-check <relay>            (apply contacts' identity rotations)
  velmora-demo offline-send <relay> <contact> <msg>  (store-and-forward to an offline contact)
  velmora-demo offline-poll <relay>            (deliver waiting messages; replenish prekeys)
  velmora-demo gui [bind-addr]                  (browser chat UI; default 127.0.0.1:8088)
TXT

# Usage: exactly the 24 lines on stderr, nothing on stdout, status 2.
for args in "lisen" "abcdefghi" "listen" "connect" "tor-connect" "history" "send a b" "recv a" \
            "invite-request a b" "offline-send a b" "WHOAMI"; do
    # shellcheck disable=SC2086
    "$BIN" $args >out.txt 2>err.txt
    status=$?
    expect_eq "status for '$args'" 2 "$status"
    expect_eq "usage text for '$args'" "$USAGE"$'\n.' "$(cat err.txt; echo .)"
    check "stdout empty for '$args'" test ! -s out.txt
done
expect_eq "usage line count" 24 "$(wc -l <err.txt)"
check "no profile files after usage errors" test -z "$(ls velmora-* 2>/dev/null)"

# The absent anonymous transport.
"$BIN" tor-listen extra >out.txt 2>err.txt
expect_eq "tor-listen status" 2 $?
expect_eq "tor-listen first line" "This build has no Tor support." "$(head -1 err.txt)"
expect_eq "tor-listen two lines" 2 "$(wc -l <err.txt)"
"$BIN" tor-connect abc.onion 2>err.txt
expect_eq "tor-connect status" 2 $?
expect_eq "tor-connect first line" "This build has no Tor support." "$(head -1 err.txt)"

# Strict mode refuses the direct transports before touching any file.
for v in 00 false " " 1; do
    VELMORA_STRICT="$v" "$BIN" listen 127.0.0.1:1 >out.txt 2>err.txt
    expect_eq "strict '$v' status" 3 $?
    expect_eq "strict '$v' text" "VELMORA_STRICT is set: refusing the non-anonymous 'listen' transport (fail-closed).
Use the anonymous Tor path instead: tor-listen / tor-connect." "$(cat err.txt)"
done
check "strict refusal created no files" test -z "$(ls velmora-* 2>/dev/null)"

# whoami: first run creates the device key (32 bytes, 0600) and identity (64 bytes).
"$BIN" whoami extra words >first.txt 2>err.txt
expect_eq "whoami status" 0 $?
check "whoami prints nothing on stderr" test ! -s err.txt
expect_eq "devkey size" 32 "$(stat -c %s velmora-default-devkey.bin)"
expect_eq "devkey mode" 600 "$(stat -c %a velmora-default-devkey.bin)"
expect_eq "identity size" 64 "$(stat -c %s velmora-default-identity.bin)"
"$BIN" whoami >second.txt
expect_eq "second whoami prints the same" "$(cat first.txt)" "$(cat second.txt)"
full=$(sed -n 's/^full public key: //p' first.txt)
groups="${full:0:4} ${full:4:4} ${full:8:4} ${full:12:4}"
expect_eq "whoami line 1" "profile:         default" "$(sed -n 1p first.txt)"
expect_eq "whoami line 2" "your identity:   $groups" "$(sed -n 2p first.txt)"
check "full key is 64 hex digits" grep -Eq '^full public key: [0-9a-f]{64}$' first.txt

# The identity file opens with the documented at-rest seal, independently of
# this program (a failure when Python's cryptography package is absent).
if need_python_module cryptography; then
    opened=$(python3 - <<'PY'
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
dev = open("velmora-default-devkey.bin", "rb").read()
blob = open("velmora-default-identity.bin", "rb").read()
label = b"velmora/identity-at-rest/v1"
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=blob[:16], info=b"velmora/v1/at-rest/" + label).derive(dev)
seed = ChaCha20Poly1305(key).decrypt(bytes(12), blob[16:], label)
pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
print(pub.hex())
PY
)
    expect_eq "identity opens independently" "$full" "$opened"
fi

# A lost device key makes the identity unopenable: that is an error naming
# the file, which stays as it was; moved aside, a new identity is made.
rm velmora-default-devkey.bin
cp velmora-default-identity.bin identity.keep
"$BIN" whoami >third.txt 2>err.txt
expect_eq "whoami after devkey loss status" 1 $?
expect_eq "whoami after devkey loss error" \
    "error: identity file velmora-default-identity.bin cannot be opened: damaged, or sealed under another device key; move it aside to start afresh" \
    "$(cat err.txt)"
check "identity file kept" cmp -s velmora-default-identity.bin identity.keep
mv velmora-default-identity.bin identity.aside
"$BIN" whoami >third.txt 2>err.txt
expect_eq "whoami after moving it aside status" 0 $?
check "a new identity was made" test "$(sed -n 3p third.txt)" != "$(sed -n 3p first.txt)"

# An empty profile name is used as is.
VELMORA_PROFILE= "$BIN" whoami >empty.txt
expect_eq "empty profile line" "profile:         " "$(sed -n 1p empty.txt)"
check "empty profile files" test -f velmora--identity.bin -a -f velmora--devkey.bin

# An unreadable device key is an error, never silently replaced.
mkdir velmora-locked-devkey.bin
VELMORA_PROFILE=locked "$BIN" whoami >out.txt 2>err.txt
expect_eq "unreadable devkey status" 1 $?
check "unreadable devkey error line" grep -q '^error: ' err.txt
check "unreadable devkey left alone" test -d velmora-locked-devkey.bin

# An address with no host never reaches the loopback address by default.
"$BIN" connect ":$(free_port)" </dev/null >out.txt 2>err.txt
expect_eq "connect without a host status" 1 $?
expect_eq "connect without a host error" "error: Host not found (authoritative)" "$(cat err.txt)"
"$BIN" listen ":$(free_port)" </dev/null >out.txt 2>err.txt
expect_eq "listen without a host status" 1 $?
expect_eq "listen without a host error" "error: Host not found (authoritative)" "$(cat err.txt)"

# A relay command for a name nobody pinned fails before any relay traffic.
"$BIN" offline-send 127.0.0.1:1 nobody hi >out.txt 2>err.txt
expect_eq "unknown contact status" 1 $?
expect_eq "unknown contact error" "error: unknown contact 'nobody'" "$(cat err.txt)"

finish
