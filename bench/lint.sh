#!/usr/bin/env bash
# Whole-process `orvane lint` on the generated 10,000-task backlog (median).
set -euo pipefail
build=${1:-build/bench}
fixture=$(mktemp -d)/TODO.md
"$build/bench/bench_backlog" --write-fixture="$fixture"
hyperfine -N -i --warmup 5 --runs 40 --export-json /tmp/orvane-lint.json "$build/orvane lint $fixture" >/dev/null 2>&1
python3 -c 'import json;r=json.load(open("/tmp/orvane-lint.json"))["results"][0];print("orvane lint (10,000 tasks, %.1f MB): median %.1f ms" % ('"$(stat -c %s "$fixture")"'/1e6, r["median"]*1000))'
rm -rf "$(dirname "$fixture")"
