#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, each from its seeds in corpus/<target>, and
# prints what each did. Fails when any target finds a crash, a hang or a leak; the input that did it
# is left in BUILD/fuzz-runs/<target>/ with libFuzzer's report.
#
#   tests/fuzz/run.sh BUILD SECONDS [TARGET...]     (make fuzz: build-fuzz, FUZZ_SECONDS, all three)
set -uo pipefail
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(message http model)

failed=()
summary=()
for target in "${targets[@]}"; do
    # New inputs go into a fresh folder; the seed folder is only read.
    run="$build/fuzz-runs/$target"
    rm -rf "$run"
    mkdir -p "$run/corpus"
    dictionary=()
    [ -f "$here/$target.dict" ] && dictionary=(-dict="$here/$target.dict")
    echo "fuzz_$target: ${seconds} s"
    # -close_fd_mask=1: the server's log lines (rejected messages) would drown the report.
    # -keep_seed=1: the model's seeds all load the same model, and would otherwise be dropped as
    # adding no coverage.
    "$build/tests/fuzz/fuzz_$target" "$run/corpus" "$here/corpus/$target" "${dictionary[@]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
        -keep_seed=1 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$run/" \
        >"$run/log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/log")
    coverage=$(grep -E '^#[0-9]+' "$run/log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
    summary+=("$(printf '%-14s %4s s %10s runs %7s/s   %s' "fuzz_$target" "$seconds" \
        "${runs:-?}" "${speed:-?}" "${coverage:-}")")
    if [ $status -ne 0 ]; then
        failed+=("fuzz_$target")
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix)' "$run/log" | head -5
        echo "full report: $run/log"
    fi
done
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
