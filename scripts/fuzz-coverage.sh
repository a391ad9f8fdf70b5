#!/usr/bin/env bash
# Line coverage of the committed fuzz corpora: builds the fuzz targets with clang's source-based
# coverage (no fuzzer runtime; each target replays its corpus, as CTest does), runs every corpus
# and prints llvm-cov's report over the sources the targets exercise.
#
#   scripts/fuzz-coverage.sh [TARGET...]      (HVN_COVERAGE_BUILD, default build-cov)
#
# The per-line listing of a function: llvm-cov show build-cov/tests/fuzz/TARGET \
#   -instr-profile=build-cov/fuzz-coverage/TARGET.profdata -name=FUNCTION
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${HVN_COVERAGE_BUILD:-$top/build-cov}"
jobs="${HVN_COVERAGE_JOBS:-6}"
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVN_FUZZ=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" --target hvn_fuzzers -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
    for f in "$build"/fuzz-targets/*.txt; do targets+=("$(basename "$f" .txt)"); done
fi
out="$build/fuzz-coverage"
mkdir -p "$out"
item() { sed -n "s/^$1=//p" "$build/fuzz-targets/$2.txt"; }
for name in "${targets[@]}"; do
    exe="$(item exe "$name")"
    rm -f "$out/$name".*.profraw
    # shellcheck disable=SC2046
    env $(item env "$name") LLVM_PROFILE_FILE="$out/$name.%p.profraw" \
        "$exe" "$(item corpus "$name")" >"$out/$name.log" 2>&1 || {
        echo "$name: the corpus replay failed, see $out/$name.log" >&2
        continue
    }
    llvm-profdata merge -sparse "$out/$name".*.profraw -o "$out/$name.profdata"
    rm -f "$out/$name".*.profraw
    echo
    echo "== $name ($(find "$(item corpus "$name")" -type f | wc -l) corpus entries)"
    llvm-cov report "$exe" -instr-profile="$out/$name.profdata" \
        -ignore-filename-regex='(/usr/|tests/|_autogen/|build)' | sed 's/^/  /'
done
