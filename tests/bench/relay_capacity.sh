#!/usr/bin/env bash
# How many relayed calls at once coturn carries on this machine at the voice rate of a call.
#
#   tests/bench/relay_capacity.sh [CALLS...]       (root; default 50 100 200 400 600)
#
# In a network namespace of its own (loopback only): coturn as hvnd's operators run it (the
# shared-secret scheme), coturn's echo peer, and coturn's own load client with one relay
# allocation per call, each sending a datagram every 20 ms (Opus voice of a private call: about
# 90 bytes) that the peer sends back through the relay, for 10 s. A relayed call passes its voice
# through one allocation both ways, so one client is one call. Prints per number of calls the
# datagrams lost, the mean and largest round trip through the relay (whole milliseconds, as the
# client counts them) and coturn's processor time as a share of one core over the seconds the
# datagrams flowed. A row whose load client could not set its allocations up shows "?". One run
# on a shared machine: compare the rows of one run.
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
    [[ $(id -u) == 0 ]] || { echo "needs root (a network namespace of its own)" >&2; exit 77; }
    for p in turnserver turnutils_uclient turnutils_peer; do
        command -v "$p" >/dev/null || { echo "$p (coturn) is needed" >&2; exit 77; }
    done
    exec unshare --net "$0" --inside "$@"
fi
shift
calls=("$@")
((${#calls[@]})) || calls=(50 100 200 400 600)
ip link set lo up
work=$(mktemp -d)
secret=relay-bench-$$
cleanup() {
    kill "${peer:-}" "${turn:-}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A coturn of its own for each row: allocations the load client leaves behind would hold the
# client ports the next row's clients get again (error 437).
start_turn() {
    rm -f "$work"/turn*.log
    turnserver -n --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 --listening-port 3478 \
        --use-auth-secret --static-auth-secret "$secret" --realm halvern.test --no-tls --no-dtls \
        --no-cli --fingerprint --allow-loopback-peers --min-port 20000 --max-port 60000 \
        --total-quota 0 --user-quota 0 --pidfile "$work/turn.pid" --userdb "$work/turn.db" \
        --log-file "$work/turn.log" --simple-log >/dev/null 2>&1 &
    turn=$!
    for _ in $(seq 50); do
        grep -q "Total General servers" "$work"/turn*.log 2>/dev/null && break
        sleep 0.1
    done
}
stop_turn() {
    kill "$turn" 2>/dev/null || true
    wait "$turn" 2>/dev/null || true
    turn=
}
turnutils_peer -L 127.0.0.1 -p 3480 >/dev/null 2>&1 &
peer=$!

cpu() { # clock ticks coturn has used
    awk '{print $14 + $15}' "/proc/$turn/stat"
}
hz=$(getconf CLK_TCK)
seconds=10
messages=$((seconds * 1000 / 20))
printf 'coturn relaying calls at once on this machine (%d cores), %d s, a datagram every 20 ms\n' \
    "$(nproc)" "$seconds"
printf '%8s %10s %18s %18s\n' calls "lost" "round trip ms" "coturn core share"
for n in "${calls[@]}"; do
    start_turn
    before=$(cpu)
    start=$(date +%s.%N)
    out=$(timeout $((seconds * 4 + 60)) turnutils_uclient -c -m "$n" -l 90 -n "$messages" -z 20 \
        -W "$secret" -u bench -e 127.0.0.1 -r 3480 127.0.0.1 2>&1 || true)
    end=$(date +%s.%N)
    [[ -n "${HVN_RELAY_BENCH_DEBUG:-}" ]] && printf "%s\n" "$out" >&2
    after=$(cpu)
    stop_turn
    lost=$(sed -n 's/.*Total lost packets [0-9]* (\([0-9.]*\)%).*/\1/p' <<<"$out" | tail -n 1)
    rtt=$(sed -n 's/.*Average round trip delay \([0-9.]*\) ms; min = [0-9]* ms, max = \([0-9]*\) ms.*/\1 \2/p' \
        <<<"$out" | tail -n 1)
    [[ -n "$lost" ]] && lost=$(awk -v l="$lost" 'BEGIN { printf "%.2f %%", l }')
    [[ -n "$rtt" ]] && rtt=$(awk -v m="${rtt% *}" -v x="${rtt#* }" 'BEGIN { printf "%.1f (max %d)", m, x }')
    # Over the time the datagrams flowed (uclient sets its clients up one after another first).
    flowed=$(sed -n 's/.*Total transmit time is \([0-9]*\).*/\1/p' <<<"$out" | tail -n 1)
    share=$(awk -v t=$((after - before)) -v hz="$hz" -v a="$start" -v b="$end" -v f="${flowed:-0}" \
        'BEGIN { w = f > 0 ? f : b - a; printf "%.2f", t / hz / w }')
    printf '%8d %10s %18s %18s\n' "$n" "${lost:-?}" "${rtt:-?}" "$share"
done
