#!/usr/bin/env bash
# Fuzzes every target for MINUTES (default 10), several at once, in a build folder of its own:
#
#   scripts/fuzz.sh [MINUTES] [TARGET...]
#
# Builds the fuzz targets (-DHVN_FUZZ=ON with clang: coverage and address + undefined-behaviour
# checks in every library), runs each from its committed corpus (tests/fuzz/corpus/TARGET/), then
# merges what the run found into that corpus (only inputs that add coverage; libFuzzer keeps the
# smallest input per feature) for committing. Prints per target: executions per second, coverage
# (cov = edges, ft = features) at the start and at the end, new corpus entries, crashes (each
# crash kept under build-fuzz/fuzz-run/TARGET/, minimised). A single allocation over 64 MB counts
# as a crash: no input of a few kilobytes needs that much.
#
# HVN_FUZZ_BUILD (default build-fuzz), HVN_FUZZ_PARALLEL (default 6, at most the cores).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-10}"
shift || true
build="${HVN_FUZZ_BUILD:-$top/build-fuzz}"
cores="$(nproc)"
parallel="${HVN_FUZZ_PARALLEL:-6}"
((parallel > cores)) && parallel="$cores"
((parallel < 1)) && parallel=1

if ! [[ "$minutes" =~ ^[0-9]+$ ]] || ((minutes < 1)); then
    echo "usage: $0 [MINUTES] [TARGET...]" >&2
    exit 2
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target hvn_fuzzers -j "$parallel"

targets=("$@")
if ((${#targets[@]} == 0)); then
    for f in "$build"/fuzz-targets/*.txt; do targets+=("$(basename "$f" .txt)"); done
fi

item() { sed -n "s/^$1=//p" "$build/fuzz-targets/$2.txt"; }

run_one() {
    local name="$1" exe corpus max_len dict envline work
    exe="$(item exe "$name")"
    corpus="$(item corpus "$name")"
    max_len="$(item max_len "$name")"
    dict="$(item dict "$name")"
    envline="$(item env "$name")"
    work="$build/fuzz-run/$name"
    rm -rf "$work"
    mkdir -p "$work/new" "$work/crashes" "$corpus"
    local -a opts=(-max_total_time=$((minutes * 60)) -max_len="$max_len" -timeout=30
        -rss_limit_mb=2560 -malloc_limit_mb=64 -print_final_stats=1 -artifact_prefix="$work/crashes/")
    [[ -n "$dict" ]] && opts+=(-dict="$dict")
    # shellcheck disable=SC2086
    (cd "$work" && env $envline UBSAN_OPTIONS=print_stacktrace=1 \
        "$exe" "${opts[@]}" "$work/new" "$corpus" >"$work/fuzz.log" 2>&1) || true
    # Crashes: minimised next to the original.
    local c
    for c in "$work"/crashes/*; do
        [[ -f "$c" ]] || continue
        [[ "$c" == *.min ]] && continue
        [[ "$(basename "$c")" == slow-unit-* ]] && continue  # slow, not a crash: kept as it is
        # shellcheck disable=SC2086
        (cd "$work" && env $envline "$exe" -minimize_crash=1 -runs=2000 \
            -exact_artifact_path="$c.min" "$c" >"$c.minimize.log" 2>&1) || true
    done
    # The new inputs that add coverage go into the committed corpus.
    local before after
    before="$(find "$corpus" -type f | wc -l)"
    # shellcheck disable=SC2086
    (cd "$work" && env $envline "$exe" -merge=1 -max_len="$max_len" "$corpus" "$work/new" \
        >"$work/merge.log" 2>&1) || echo "$name: merge failed, see $work/merge.log" >&2
    after="$(find "$corpus" -type f | wc -l)"
    echo $((after - before)) >"$work/added"
}

echo "fuzzing ${#targets[@]} targets for $minutes min each, $parallel at a time"
running=0
for name in "${targets[@]}"; do
    [[ -f "$build/fuzz-targets/$name.txt" ]] || { echo "no fuzz target $name" >&2; exit 2; }
    run_one "$name" &
    running=$((running + 1))
    if ((running >= parallel)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

stat() {  # the cov/ft of the first line matching $2 in log $1
    grep -a -m1 "$2" "$1" | sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p'
}
printf '\n%-26s %9s %9s %9s %9s %9s %9s %7s %7s\n' target runs exec/s "cov@start" "ft@start" \
    "cov@end" "ft@end" added crashes
total_crashes=0
for name in "${targets[@]}"; do
    work="$build/fuzz-run/$name"
    log="$work/fuzz.log"
    read -r cov0 ft0 <<<"$(stat "$log" "INITED" || true)"
    last="$(grep -a -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)"
    read -r cov1 ft1 <<<"$(sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' <<<"$last")"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    eps="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    crashes="$(find "$work/crashes" -type f ! -name '*.min' ! -name '*.log' | wc -l)"
    total_crashes=$((total_crashes + crashes))
    printf '%-26s %9s %9s %9s %9s %9s %9s %7s %7s\n' "$name" "${runs:-?}" "${eps:-?}" \
        "${cov0:-?}" "${ft0:-?}" "${cov1:-?}" "${ft1:-?}" "$(cat "$work/added" 2>/dev/null || echo ?)" \
        "$crashes"
    if ((crashes > 0)); then
        for c in "$work"/crashes/*; do
            [[ -f "$c" && "$c" != *.min && "$c" != *.log ]] && echo "    $c"
        done
        grep -a -m3 -E "ERROR: |fuzz check failed|runtime error|Slowest unit" "$log" | sed 's/^/    /' || true
    fi
done
echo
echo "logs: $build/fuzz-run/TARGET/fuzz.log; new corpus entries are in tests/fuzz/corpus/ (commit them)"
((total_crashes == 0))
