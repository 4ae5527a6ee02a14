#!/usr/bin/env bash
# One-time prekeys between two real profiles through a real relay, on a
# clock the script sets (10 minutes into an hour, for everyone): a burst to a
# contact who polls after every message, sends killed while they take the
# contact's bundles (nothing lost, each bundle used once), and a rotation
# killed between the switch to the new identity and its first prekeys.
source "$(dirname "$0")/lib.sh"
use_pin "$@"
cd "$WORK"

export VELMORA_RELAY_POW=4
clear_env
NOW=$(date +%s)
export VELMORA_TEST_CLOCK_OFFSET=$((NOW / 3600 * 3600 + 600 - NOW))
T=120
mkdir a b

# alice lives in a, bob in b.
profile_dir() { if [[ $1 == bob ]]; then echo b; else echo a; fi; }

P=$(free_port)
R=127.0.0.1:$P
relay_up relay "$P"

pair alice bob
KA=$(public_key alice)
KB=$(public_key bob)

sent=()
refused=0
# send TEXT [STEP]: a send without --force-no-pcs, killed at STEP when given;
# then bob polls. A refusal is counted, a killed send is sent again.
send_and_poll() {
    local text=$1 step=${2:-} rc=1
    if [[ -n $step ]]; then
        VELMORA_TEST_KILL_AT=$step as alice offline-send "$R" bob "$text" >send.out 2>send.err
        rc=$?
        [[ $rc == 137 ]] || fail "the send of '$text' was not killed at $step (status $rc)"
    fi
    if [[ $rc != 0 ]]; then
        as alice offline-send "$R" bob "$text" >send.out 2>send.err
        rc=$?
    fi
    if [[ $rc != 0 ]]; then
        grep -q "no one-time prekey" send.err && refused=$((refused + 1)) || fail "send '$text': $(cat send.err)"
        return
    fi
    sent+=("$text")
    as bob offline-poll "$R" >poll.out 2>poll.err || fail "bob's poll after '$text'"
    check "nothing unreadable after '$text'" test ! -s poll.err
}

# --- A burst of 30, two of its sends killed while taking bundles -----------
as bob offline-poll "$R" >/dev/null 2>&1 || fail "bob's first poll"
for ((i = 1; i <= 30; i++)); do
    step=
    # Killed with the take's reply on its way, and between keeping what a
    # look showed and taking it: each rerun finds the same bundles again.
    # Sends 1, 11 and 21 take a batch: the spares ran out.
    ((i == 1)) && step=prekeys-taken
    ((i == 11)) && step=prekeys-kept
    ((i == 21)) && step=prekeys-taken
    send_and_poll "b$i" "$step"
done
echo "refused in a burst of 30 with three killed takes: $refused"
expect_eq "no send of the burst refused" 0 "$refused"
expect_eq "bob received every message once, in order" "$(printf '%s\n' "${sent[@]}")" \
    "$(as bob history alice | texts)"

# --- A rotation killed after the switch, before its prekeys ----------------
# Alice holds bundles of bob's old key (handed out this hour, so their
# secrets go over to his new key); bob rotates and is killed once his new
# identity is in place.
send_and_poll "before the rotation"
check "alice holds bundles of bob's old key" test -s "a/velmora-alice-offline-spare-${KA:0:16}-${KB:0:16}.bin"
VELMORA_TEST_KILL_AT=rotate-committed as bob rotate "$R" >/dev/null 2>&1
expect_eq "the rotation was killed after the switch" 137 $?
check "bob's identity is the new one" test "$(public_key bob)" != "$KB"
as alice rotate-check "$R" >/dev/null 2>&1 || fail "alice re-pins bob"
# Bob's next poll publishes under the new key, though this hour made prekeys.
as bob offline-poll "$R" >/dev/null 2>&1 || fail "bob's poll after the rotation"
refused=0
send_and_poll "after the rotation"
expect_eq "a send to the new key finds a prekey" 0 "$refused"
expect_eq "bob read it" "[alice] after the rotation
✓ 1 new message(s)." "$(cat poll.out)"

finish
