#!/usr/bin/env bash
# Whole-process cost of `orvane version`: median wall time (hyperfine, after a
# warm-up) and peak RSS (GNU time, the largest of several runs).
set -euo pipefail
bin=${1:?usage: startup.sh path/to/orvane}
hyperfine -N --warmup 50 --runs 500 --export-json /tmp/orvane-startup.json "$bin version" >/dev/null 2>&1
median=$(python3 -c 'import json;r=json.load(open("/tmp/orvane-startup.json"))["results"][0];print("%.2f" % (r["median"]*1000))')
rss=0
for _ in $(seq 20); do
  kb=$(/usr/bin/time -f '%M' "$bin" version 2>&1 >/dev/null)
  [ "$kb" -gt "$rss" ] && rss=$kb
done
echo "orvane version: median ${median} ms, peak RSS $((rss / 1024)).$(( (rss % 1024) * 10 / 1024 )) MB ($rss kB)"
