#!/usr/bin/env bash
# Kills at random points of rotate, remove and a re-add through a new invite,
# over seeded rounds against a real relay (the seed is printed; SEED=<n>
# repeats a run). Every offline message a command reported sent must reach
# the other side exactly once:
# - a rotation stopped after its notices went out is finished by the next
#   send or poll before anything is sealed, so a contact that re-pinned
#   reads what follows;
# - one side removes the other and answers a new invite of theirs (each
#   side in turn): both end on the invite's new root with a fresh channel,
#   what waited on the old root is collected once, the verified mark goes,
#   and both sides show one safety number; a removal stopped before its
#   files went leaves nothing that the re-add loads.
source "$(dirname "$0")/lib.sh"
cd "$WORK"
export VELMORA_RELAY_POW=2
unset VELMORA_RELAY_KEY VELMORA_PROFILE VELMORA_STRICT
SEED=${SEED:-$(( $(date +%s) % 100000 ))}
echo "seed: $SEED"
RANDOM=$SEED
ROUNDS=${ROUNDS:-6}
start_relay
mkdir A B C
T=120
run() { (cd "$1" && shift && timeout "$T" "$BIN" "$@" </dev/null); }
# kill_run DIR STEP ARGS...: the command, stopped at STEP ("" for none).
kill_run() {
    local dir=$1 step=$2
    shift 2
    (cd "$dir" && VELMORA_TEST_KILL_AT=$step timeout "$T" "$BIN" "$@" </dev/null >kill.out 2>&1)
}
fp_of() { run "$1" whoami | sed -n 's/^your identity:   //p'; }

# A invites B and C; B names A "alice".
pair() { # pair CREATOR REQUESTER NAME: prints "creator's emoji|requester's emoji"
    local inv req acc
    run "$1" invite-create >"$1/create.out"
    inv=$(sed -n 3p "$1/create.out")
    req=$(run "$2" invite-request "$RELAY" "$inv" "$3" 2>&1) || fail "invite-request by $2: $req"
    acc=$(run "$1" invite-accept "$RELAY" 2>&1) || fail "invite-accept by $1: $acc"
    echo "$(sed -n "s/^✓ accepted '.*' — safety number: //p" <<<"$acc")|$(sed -n 's/^safety number (compare out-of-band to be sure it.s really them): //p' <<<"$req")"
}
pair A B alice >/dev/null
pair A C alice >/dev/null
B_FP=$(fp_of B)
# The names each side holds the other under.
A_FOR_B=$B_FP
B_FOR_A=alice
for who in A B C; do run $who offline-poll "$RELAY" >/dev/null 2>&1; done

SENT_AB=() SENT_BA=() GOT_AB=() GOT_BA=()
send() { # send FROM TEXT
    local out
    if [[ $1 == A ]]; then
        out=$(run A offline-send "$RELAY" "$A_FOR_B" "$2" --force-no-pcs 2>&1) && SENT_AB+=("$2") ||
            echo "A's send of '$2' failed: $out" >&2
    else
        out=$(run B offline-send "$RELAY" "$B_FOR_A" "$2" --force-no-pcs 2>&1) && SENT_BA+=("$2") ||
            echo "B's send of '$2' failed: $out" >&2
    fi
}
poll() { # poll WHO: records what arrived from the other
    local line
    while IFS= read -r line; do
        if [[ $1 == A && $line == "[$A_FOR_B] "* ]]; then GOT_BA+=("${line#"[$A_FOR_B] "}"); fi
        if [[ $1 == B && $line == "[$B_FOR_A] "* ]]; then GOT_AB+=("${line#"[$B_FOR_A] "}"); fi
    done < <(run "$1" offline-poll "$RELAY" 2>&1)
}
# lost LABEL SENT... -- GOT...: how many sent texts never arrived, and how
# many arrived more than once.
count_lost() {
    local sent=() got=() seen=1
    for x in "$@"; do
        if [[ $x == -- ]]; then seen=0; continue; fi
        if ((seen)); then sent+=("$x"); else got+=("$x"); fi
    done
    comm -23 <(printf '%s\n' "${sent[@]}" | sort) <(printf '%s\n' "${got[@]}" | sort -u) | grep -c .
}
count_twice() { printf '%s\n' "$@" | sort | uniq -d | grep -c .; }

# ---- rotations stopped at random points ----
ROTATE_STEPS=(rotate-pending rotate-notified@1 rotate-notified@2 rotate-carried@1 rotate-carried@2 rotate-committed "")
for ((i = 0; i < ROUNDS; i++)); do
    step=${ROTATE_STEPS[RANDOM % ${#ROTATE_STEPS[@]}]}
    send A "rot$i-a1"
    send B "rot$i-b1"
    kill_run A "$step" rotate "$RELAY"
    # B re-pins whenever its notice is out, before A's next send.
    run B rotate-check "$RELAY" >/dev/null 2>&1
    send A "rot$i-a2"
    send B "rot$i-b2"
    poll B
    poll A
    run B rotate-check "$RELAY" >/dev/null 2>&1
    poll B
    check "round $i ($step): no pending rotation left once A has sent" test ! -e A/velmora-default-identity-next.bin
done
run B rotate-check "$RELAY" >/dev/null 2>&1
poll B
poll A
LOST_ROT=$(( $(count_lost "${SENT_AB[@]}" -- "${GOT_AB[@]}") + $(count_lost "${SENT_BA[@]}" -- "${GOT_BA[@]}") ))
TWICE_ROT=$(( $(count_twice "${GOT_AB[@]}") + $(count_twice "${GOT_BA[@]}") ))
echo "rotation rounds: ${#SENT_AB[@]} + ${#SENT_BA[@]} sent, $LOST_ROT lost, $TWICE_ROT twice"
expect_eq "rotation: nothing lost" 0 "$LOST_ROT"
expect_eq "rotation: nothing twice" 0 "$TWICE_ROT"
expect_eq "rotation: every send went" $((4 * ROUNDS)) $(( ${#SENT_AB[@]} + ${#SENT_BA[@]} ))

# ---- remove, then add again through a new invite, either side ----
SENT_AB=() SENT_BA=() GOT_AB=() GOT_BA=()
READD_STEPS=(readd-collected readd-unrooted "")
for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2 == 0)); then remover=B creator=A; else remover=A creator=B; fi
    # Waiting on the old root for the side that keeps the contact.
    send "$remover" "readd$i-before"
    if ((RANDOM % 2)); then
        kill_run "$remover" remove-unpinned remove "$([[ $remover == A ]] && echo "$A_FOR_B" || echo "$B_FOR_A")"
        rm_step=remove-unpinned
    else
        run "$remover" remove "$([[ $remover == A ]] && echo "$A_FOR_B" || echo "$B_FOR_A")" >/dev/null ||
            fail "round $i: remove"
        rm_step=""
    fi
    # The remover answers the creator's new invite under a name of its own.
    new_name="peer$i"
    run "$creator" invite-create >"$creator/create.out"
    run "$remover" invite-request "$RELAY" "$(sed -n 3p "$creator/create.out")" "$new_name" >"$remover/req.out" 2>&1 ||
        fail "round $i: invite-request: $(cat "$remover/req.out")"
    if [[ $remover == A ]]; then A_FOR_B=$new_name; else B_FOR_A=$new_name; fi
    step=${READD_STEPS[RANDOM % ${#READD_STEPS[@]}]}
    if [[ -n $step ]]; then
        kill_run "$creator" "$step" invite-accept "$RELAY"
        rc=$?
        expect_eq "round $i: accept stopped at $step ($(cat "$creator/kill.out"))" 137 "$rc"
    fi
    run "$creator" invite-accept "$RELAY" >"$creator/acc.out" 2>&1 || fail "round $i: invite-accept: $(cat "$creator/acc.out")"
    creator_sas=$(sed -n "s/^✓ accepted '.*' — safety number: //p" "$creator/acc.out")
    requester_sas=$(sed -n 's/^safety number (compare out-of-band to be sure it.s really them): //p' "$remover/req.out")
    expect_eq "round $i ($rm_step/$step): one safety number on both sides" "$requester_sas" "$creator_sas"
    creator_name=$([[ $creator == A ]] && echo "$A_FOR_B" || echo "$B_FOR_A")
    check "round $i: the creator's verified mark went" \
        bash -c "! (cd $creator && '$BIN' contacts) | grep -F -- '$creator_name  ->' | grep -q '✓ verified'"
    check "round $i: what waited on the old root is in the creator's history" \
        bash -c "(cd $creator && '$BIN' history '$creator_name') | grep -qF -- 'peer> readd$i-before'"
    [[ $remover == B ]] && SENT_BA=("${SENT_BA[@]:0:${#SENT_BA[@]}-1}") || SENT_AB=("${SENT_AB[@]:0:${#SENT_AB[@]}-1}")
    send A "readd$i-a"
    send B "readd$i-b"
    poll A
    poll B
    # Both verify, so the next round's accept has a mark to drop.
    run A verify "$A_FOR_B" >/dev/null
    run B verify "$B_FOR_A" >/dev/null
done
LOST_READD=$(( $(count_lost "${SENT_AB[@]}" -- "${GOT_AB[@]}") + $(count_lost "${SENT_BA[@]}" -- "${GOT_BA[@]}") ))
TWICE_READD=$(( $(count_twice "${GOT_AB[@]}") + $(count_twice "${GOT_BA[@]}") ))
echo "re-add rounds: ${#SENT_AB[@]} + ${#SENT_BA[@]} sent, $LOST_READD lost, $TWICE_READD twice"
expect_eq "re-add: nothing lost" 0 "$LOST_READD"
expect_eq "re-add: nothing twice" 0 "$TWICE_READD"
expect_eq "re-add: every send went" $((2 * ROUNDS)) $(( ${#SENT_AB[@]} + ${#SENT_BA[@]} ))

kill "$RELAY_PID"
finish
