#!/usr/bin/env bash
# Whole-loop figures with a real daemon and router in a private tmux server:
#   click to typed: POST /api/<slug>/dispatch until the slash command shows
#     in the chat pane (a pane running `cat`, which echoes what is typed);
#   `orvane start` from the chat while the daemon already runs, router
#     readiness included (hyperfine).
# Usage: bench/loop.sh path/to/orvane [clicks]
set -euo pipefail
orvane=$(realpath "${1:?usage: loop.sh path/to/orvane [clicks]}")
clicks=${2:-10}
[ "$clicks" -ge 7 ] || { echo "loop.sh: at least 7 clicks" >&2; exit 2; }

tmp=$(mktemp -d /tmp/orvane-bench-loop-XXXXXX)
export HOME="$tmp/home" ORVANE_HOME="$tmp/home" TMUX_TMPDIR="$tmp/tmux" ORVANE_STAMP_SALT="loop-$$"
unset TMUX
mkdir -p "$HOME/.orvane" "$TMUX_TMPDIR" "$tmp/p"
cleanup() {
  "$orvane" stop >/dev/null 2>&1 || true
  # The pid file reads "<pid> <start time> <port>"; stop has ended the router already.
  [ -f "$HOME/.orvane/router-p.pid" ] && read -r pid _ <"$HOME/.orvane/router-p.pid" && kill "$pid" 2>/dev/null || true
  tmux kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

printf 'version: 0.9.12\nrunner: tmux\nskills_installed: []\n' >"$HOME/.orvane/config.yaml"
cd "$tmp/p"
git init -q -b main . && git -c user.email=b@b -c user.name=b commit -q --allow-empty -m start
printf -- '---\nrunner: tmux\n---\n### L <!-- id:l1aaaa -->\n- [ ] T <!-- id:aaaaaa -->\n' >TODO.md

tmux new-session -d -s chat -x 200 -y 50 -c "$tmp/p" cat
# The chat's pane as the probe names it: by its pane id.
host="tmux:chat:$(tmux display-message -p -t chat: '#{pane_id}')"
start() { CLAUDECODE=1 "$orvane" start --orchestrator "$host"; }
start >/dev/null
port=$("$orvane" path port)

now() { date +%s%N; }
times=()
for i in $(seq "$clicks"); do
  id=$(printf 'b%05d' "$i")
  t0=$(now)
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"taskId\":\"$id\",\"agentId\":\"fake\"}" "http://127.0.0.1:$port/api/p/dispatch"
  until tmux capture-pane -p -t chat | grep -q "/orvane-dispatch $id fake"; do sleep 0.01; done
  times+=($(( ($(now) - t0) / 1000000 )))
  # Varied pauses, so clicks land at every phase of the router's polling.
  sleep "0.$(( (i * 37) % 90 + 10 ))"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (${#times[@]} + 1) / 2 ))p")
echo "click to typed in the chat: median ${median} ms over $clicks clicks (each: ${times[*]} ms)"

hyperfine -N --warmup 2 --runs 10 --export-json "$tmp/start.json" \
  "env CLAUDECODE=1 $orvane start --orchestrator tmux:chat:0.0" >/dev/null 2>&1
python3 -c "import json;r=json.load(open('$tmp/start.json'))['results'][0];print('orvane start with the daemon running, router ready: median %.0f ms over %d runs' % (r['median']*1000, len(r['times'])))"
