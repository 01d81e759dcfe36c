#!/usr/bin/env bash
# Runs every benchmark against a release build directory and prints the
# figures quoted in the closing notes. Usage: bench/run.sh build/bench
set -euo pipefail
build=${1:-build/bench}
here=$(dirname "$0")
"$here/startup.sh" "$build/orvane"
"$build/bench/bench_lock_handover" 100
"$build/bench/bench_backlog" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
"$build/bench/bench_tui" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
"$build/bench/bench_engine" 15
"$build/bench/bench_dispatch" "$(realpath "$build/orvane")" 10
"$build/bench/bench_approve" "$(realpath "$build/orvane")" 10
"$here/lint.sh" "$build"
"$build/bench/bench_server" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
"$build/bench/bench_daemon" "$(realpath "$build/orvane")" 15
"$here/loop.sh" "$build/orvane" 10
"node" "$here/web/board_bench.mjs" 15
