#!/usr/bin/env bash
# Every write boundary of send, poll, remove, invite-accept, rotate and a
# lost invite, against a real relay: for each n the operation runs once
# killed right after its n-th store write, once with its n-th store write
# failing, and once with that write replaced but its directory's sync
# failing (VELMORA_TEST_KILL_AT=store-written@n, VELMORA_TEST_FAIL_WRITE=n
# and n:dirsync), n = 1, 2, ... until a run reaches no n-th write; then at
# each of the operation's named kill points. After each run the profiles
# recover (the next send, poll or rerun) and, at the end:
# - nothing lost: every message whose send said it was sent arrives;
# - nothing twice: no message arrives twice;
# - no chain key and nonce used twice: no two different blobs carrying one
#   message number ever reached the relay at one mailbox location (a
#   recording proxy sees every deposit; the clocks of relay and profiles
#   are moved to the start of an hour, so each channel keeps one location
#   per sender throughout);
# - no store refused: no command ever says a file "cannot be opened".
# The families run side by side. Those whose runs cost most (remove,
# invite-accept, rotate, the lost invite) take, for each n, the kill or the
# failed sync as the seed picks; SEED=<n> repeats a run (the seed is
# printed).
source "$(dirname "$0")/lib.sh"
cd "$WORK"
use_relay_frames
export VELMORA_RELAY_POW=2
clear_env
SEED=${SEED:-$(($(date +%s) % 100000))}
echo "seed: $SEED"
NOW=$(date +%s)
# Two minutes into the current hour, for relay and profiles alike.
export VELMORA_TEST_CLOCK_OFFSET=$(((NOW / 3600) * 3600 + 120 - NOW))
T=60

P=$(free_port)
relay_up relay "$P"
proxy record "$WORK/deposits.log" "$P"
RELAY=$PROXY

# ---- what every family shares (each runs in a directory of its own) ----

# as PROFILE ARGS...: the program for that profile, environment as given; the
# profiles of a family share its directory.
as() {
    local who=$1
    shift
    VELMORA_PROFILE=$who timeout "$T" "$BIN" "$@" </dev/null
}
# faulty SPEC PROFILE ARGS...: the command with the fault SPEC ("kill:n",
# "fail:n", "dirsync:n" or "at:<step>"); its output in fault.out and
# last.out, its status returned.
faulty() {
    local spec=$1 who=$2 rc
    shift 2
    local -a env=()
    case $spec in
    kill:*) env=(VELMORA_TEST_KILL_AT="store-written@${spec#kill:}") ;;
    fail:*) env=(VELMORA_TEST_FAIL_WRITE="${spec#fail:}") ;;
    dirsync:*) env=(VELMORA_TEST_FAIL_WRITE="${spec#dirsync:}:dirsync") ;;
    at:*) env=(VELMORA_TEST_KILL_AT="${spec#at:}") ;;
    esac
    env "${env[@]}" VELMORA_PROFILE="$who" timeout "$T" "$BIN" "$@" </dev/null >fault.out 2>&1
    rc=$?
    cp fault.out last.out
    cat fault.out >>all.out
    return $rc
}
# clean PROFILE ARGS...: the command without a fault; output kept in all.out.
clean() {
    local out rc
    out=$(as "$@" 2>&1)
    rc=$?
    printf '%s\n' "$out" >>all.out
    printf '%s\n' "$out"
    return $rc
}
fp_of() { as "$1" whoami | sed -n 's/^your identity:   //p'; }
# invite CREATOR REQUESTER NAME: the requester answers a new invite of the
# creator's, naming it NAME; the creator accepts.
invite() {
    clean "$1" invite-create >create.out
    clean "$2" invite-request "$RELAY" "$(sed -n 3p create.out)" "$3" >/dev/null || fail "$PWD: invite-request by $2"
    clean "$1" invite-accept "$RELAY" >/dev/null || fail "$PWD: invite-accept by $1"
}
# send FROM NAME TEXT [SPEC]: FROM sends TEXT to its contact NAME; a send
# that says it was sent goes to sent.<FROM>, one that failed or was killed
# (it may still arrive, once) to maybe.<FROM>.
send() {
    local rc
    if [[ -n ${4:-} ]]; then
        faulty "$4" "$1" offline-send "$RELAY" "$2" "$3" --force-no-pcs
        rc=$?
    else
        clean "$1" offline-send "$RELAY" "$2" "$3" --force-no-pcs >last.out 2>&1
        rc=$?
    fi
    if ((rc == 0)); then echo "$3" >>"sent.$1"; else echo "$3" >>"maybe.$1"; fi
    return $rc
}
# poll WHO [SPEC]. What arrived is read from the history, the record of
# messages received: a poll stopped after recording prints nothing.
poll() {
    if [[ -n ${2:-} ]]; then
        faulty "$2" "$1" offline-poll "$RELAY"
    else
        clean "$1" offline-poll "$RELAY" >last.out 2>&1
    fi
}
# received WHO NAME [TEXT]: appends to got.<WHO> the texts WHO's history of
# NAME holds from the peer (only the lines that are TEXT, when given).
received() {
    as "$1" history "$2" 2>/dev/null | sed -n 's/^  \[[^]]*UTC\] peer> //p' |
        if [[ -n ${3:-} ]]; then grep -xF -- "$3"; else cat; fi >>"got.$1"
}
# walk FAMILY STEP...: the family's scenario for every n with the n-th store
# write failing, then, for the same n, killed right after that write and
# with its directory's sync failing; then for each named step. The walk
# ends at the first n the operation does not reach. With SAMPLE set (the
# families whose runs cost most), each n is either killed or unsynced, as
# the seed picks.
walk() {
    local family=$1 n spec kills=0 syncs=0 pick
    shift
    for ((n = 1; n < 60; n++)); do
        "scenario_$family" "fail:$n"
        grep -q "^test: store write $n fails" fault.out || break
        pick=$((RANDOM % 2))
        if [[ -z ${SAMPLE:-} ]]; then
            "scenario_$family" "dirsync:$n"
            syncs=$((syncs + 1))
            pick=1
        fi
        if ((pick)); then
            # A run that went another way may not reach the n-th write.
            "scenario_$family" "kill:$n" && echo "$family kill:$n went through" >>walked
            kills=$((kills + 1))
        else
            "scenario_$family" "dirsync:$n"
            syncs=$((syncs + 1))
        fi
    done
    echo "$family: $((n - 1)) store writes, each failed; $kills killed after, $syncs unsynced (${SECONDS}s)" >>walked
    for spec in "$@"; do "scenario_$family" "at:$spec"; done
}
# settle A B NAME_AT_A NAME_AT_B: clean rounds until nothing waits, then a
# message each way that must arrive.
settle() {
    poll "$1"
    poll "$2"
    send "$1" "$3" "final-$1-$RANDOM" || fail "$PWD: $1's last send: $(cat last.out)"
    send "$2" "$4" "final-$2-$RANDOM" || fail "$PWD: $2's last send: $(cat last.out)"
    poll "$1"
    poll "$2"
    poll "$1"
    poll "$2"
}
# account FROM TO: nothing FROM said it sent is missing at TO, nothing
# arrived twice.
account() {
    touch "sent.$1" "got.$2"
    local lost twice
    lost=$(comm -23 <(sort -u "sent.$1") <(sort -u "got.$2") | grep -c .)
    twice=$(sort "got.$2" | uniq -d | grep -c .)
    echo "$PWD $1->$2: $(grep -c . "sent.$1") sent, $lost lost, $twice twice" >>summary
    expect_eq "$PWD: nothing $1 sent is lost at $2" "" "$(comm -23 <(sort -u "sent.$1") <(sort -u "got.$2"))"
    expect_eq "$PWD: nothing from $1 arrives twice at $2" "" "$(sort "got.$2" | uniq -d)"
}
refused() {
    expect_eq "$PWD: no store refused" "" "$(grep -F 'cannot be opened' all.out | sort -u)"
}
# A family's results, for the sum below.
report() { echo "$PASSES $FAILS" >result; }
# open_family FAMILY: the family's own directory, where b answers an invite
# of a's (naming it alice); B_NAME is a's name for b.
open_family() {
    mkdir "$1" && cd "$1" || exit 1
    invite a b alice
    B_NAME=$(fp_of b)
}
# close_family [final]: a and b settle, then every message is accounted for
# both ways and no store was refused. With "final", b's history of a counts
# only the last round's messages (b removed a meanwhile, and that history
# with it).
close_family() {
    settle a b "$B_NAME" alice
    received a "$B_NAME"
    if [[ ${1:-} == final ]]; then
        as b history alice 2>/dev/null | sed -n 's/^  \[[^]]*UTC\] peer> //p' | grep '^final-' >>got.b
    else
        received b alice
    fi
    account a b
    account b a
    refused
    report
}

# ---- send: a sends to b under every fault; a's next poll, then b's ----
family_send() {
    open_family send
    poll b  # b publishes prekeys
    scenario_send() {
        send a "$B_NAME" "send $1" "$1"
        local rc=$?
        poll a
        poll b
        return $rc
    }
    walk send prekeys-kept prekeys-taken send-committed send-recorded deposited
    close_family
}

# ---- poll: a sends two, b polls under every fault, then again ----
family_poll() {
    open_family poll
    scenario_poll() {
        send a "$B_NAME" "poll $1 one"
        send a "$B_NAME" "poll $1 two"
        poll b "$1"
        local rc=$?
        poll b
        return $rc
    }
    walk poll poll-peeked poll-spooled poll-taken poll-opened poll-saved poll-recorded
    close_family
}

# ---- remove: b removes a under every fault, reruns it, and a re-invites b ----
family_remove() {
    SAMPLE=1
    open_family remove
    scenario_remove() {
        poll a
        poll b
        faulty "$1" b remove alice
        local rc=$?
        clean b remove alice >/dev/null
        invite a b alice
        send a "$B_NAME" "remove $1 a"
        send b alice "remove $1 b"
        poll a
        poll b
        # b's history of a goes with the next removal.
        received b alice "remove $1 a"
        return $rc
    }
    walk remove remove-unpinned
    close_family final
}

# ---- invite-accept between contacts: b accepts a's answer under every fault ----
family_accept() {
    SAMPLE=1
    open_family accept
    scenario_accept() {
        # Waiting on the old root for b, collected once by the accept.
        send a "$B_NAME" "accept $1 before"
        clean b invite-create >create.out
        clean a invite-request "$RELAY" "$(sed -n 3p create.out)" bob >/dev/null || fail "$PWD: a's answer ($1)"
        faulty "$1" b invite-accept "$RELAY"
        local rc=$?
        clean b invite-accept "$RELAY" >/dev/null
        # a learns its answer won, and goes over to the new root.
        poll a
        send b alice "accept $1 back"
        return $rc
    }
    walk accept readd-collected readd-unrooted
    close_family
}

# ---- rotate: a rotates under every fault; its next poll finishes it ----
family_rotate() {
    SAMPLE=1
    open_family rotate
    scenario_rotate() {
        send a "$B_NAME" "rotate $1 before"
        send b alice "rotate $1 back"
        faulty "$1" a rotate "$RELAY"
        local rc=$?
        # a's poll finishes a rotation left unfinished, then b re-pins.
        poll a
        clean b rotate-check "$RELAY" >/dev/null
        poll b
        return $rc
    }
    walk rotate rotate-pending rotate-notified@1 rotate-carried@1 rotate-committed
    close_family
}

# ---- a lost invite given up: a's poll learns it lost under every fault ----
family_lost() {
    SAMPLE=1
    mkdir lost && cd lost || return
    local round=0
    scenario_lost() {
        round=$((round + 1))
        local a=a$round b=b$round rc
        clean c invite-create >create.out
        local inv
        inv=$(sed -n 3p create.out)
        clean "$b" invite-request "$RELAY" "$inv" carol >/dev/null || fail "$PWD: $b's answer"
        clean c invite-accept "$RELAY" >/dev/null || fail "$PWD: c's accept"
        clean "$a" invite-request "$RELAY" "$inv" carol >/dev/null || fail "$PWD: $a's late answer"
        # Sealed on a root only a has: never read, but its number is used.
        send "$a" carol "lost $1 early"
        faulty "$1" "$a" offline-poll "$RELAY"
        rc=$?
        # The next send comes before any other poll.
        send "$a" carol "lost $1 next"
        clean "$a" offline-poll "$RELAY" >/dev/null
        clean "$a" offline-send "$RELAY" carol "lost $1 last" --force-no-pcs >last.out 2>&1
        expect_eq "$PWD ($1): sends to the lost creator are refused" \
            "error: 'carol' accepted another answer to this invite — ask them for a new one" "$(cat last.out)"
        return $rc
    }
    walk lost lost-unrooted
    # Nothing a sent is to arrive anywhere: c never pinned any a.
    refused
    report
}

read -r -a FAMILIES <<<"${FAMILIES:-send poll remove accept rotate lost}"
FAMILY_PIDS=()
for family in "${FAMILIES[@]}"; do
    (
        RANDOM=$((SEED + ${#family}))
        PASSES=0 FAILS=0
        "family_$family"
    ) >"$family.log" 2>&1 &
    FAMILY_PIDS+=($!)
done
for pid in "${FAMILY_PIDS[@]}"; do wait "$pid"; done
for family in "${FAMILIES[@]}"; do
    if [[ -f $family/result ]]; then
        read -r p f <"$family/result"
        PASSES=$((PASSES + p))
        FAILS=$((FAILS + f))
    else
        fail "family $family did not finish"
    fi
    [[ -f $family/walked ]] && cat "$family/walked"
    [[ -f $family/summary ]] && sed "s|$WORK/||" "$family/summary"
    grep '^FAIL' "$family.log" >&2
done

# No two different blobs with one message number at one mailbox location.
# Prekey bundles, invite blobs and media chunks open with a random nonce
# instead: a repeated first 8 bytes among them is chance, at 2^-64.
REUSED=$(awk '$1 == 10 { key = $2 " " $3; if (key in seen && seen[key] != $4) print key; seen[key] = $4 }' \
    deposits.log | sort -u)
echo "deposits recorded: $(grep -c '^10 ' deposits.log)"
expect_eq "no (key, nonce) sealed twice: one blob per message number and location" "" "$REUSED"

kill "$RELAY_PID"
finish
