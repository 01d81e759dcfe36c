#!/usr/bin/env bash
# The whole loop of orvane in a throw-away tree, in about half a minute:
#   a git project whose backlog orvane creates, a private tmux server whose
#   first pane plays the developer's chat, the daemon and the router started
#   from that chat, and one task carried by board clicks (plain HTTP calls,
#   as the board makes them) from todo, through an agent's work and its
#   review, to an approved commit.
# The chat and the agent are stand-ins (tests/fixtures/fake-chat and
# fake-agent), so nothing here needs an AI account.
#
#   scripts/demo.sh          run the loop and clean everything up
#   scripts/demo.sh --keep   leave the daemon and panes running to look around
set -euo pipefail

keep=false
[ "${1:-}" = "--keep" ] && keep=true
here=$(cd "$(dirname "$0")/.." && pwd)
orvane=$(command -v orvane || true)
[ -n "$orvane" ] || { echo "orvane is not on PATH (run make install)" >&2; exit 1; }
for tool in git tmux curl; do
  command -v "$tool" >/dev/null || { echo "$tool is needed for the demo" >&2; exit 1; }
done

demo=$(mktemp -d /tmp/orvane-demo-XXXXXX)
export HOME="$demo/home" ORVANE_HOME="$demo/home" TMUX_TMPDIR="$demo/tmux"
export ORVANE_STAMP_SALT="demo-$$"  # a daemon of its own, beside any real one
export FAKE_AGENT_DELAY=1           # the stand-in agent "works" for a second
unset TMUX
mkdir -p "$HOME/.orvane" "$TMUX_TMPDIR"

cleanup() {
  "$orvane" stop >/dev/null 2>&1 || true
  # The pid file reads "<pid> <start time> <port>"; stop has ended the router already.
  [ -f "$HOME/.orvane/router-shop.pid" ] && read -r pid _ <"$HOME/.orvane/router-shop.pid" && kill "$pid" 2>/dev/null || true
  tmux kill-server 2>/dev/null || true
  rm -rf "$demo"
}
if ! $keep; then trap cleanup EXIT; fi
trap 'echo; echo "interrupted"; exit 130' INT TERM

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
say() { printf '   %s\n' "$*"; }
# Waits up to 60 s for a condition (a shell command) to hold.
await() {
  local what=$1; shift
  for _ in $(seq 600); do
    if eval "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "gave up waiting for: $what" >&2
  tmux capture-pane -p -t chat >&2 || true
  exit 1
}
chat() { tmux capture-pane -p -t chat -S -100; }
api() { curl -s -X "$1" "$url/api/shop/$2" ${3:+-H 'Content-Type: application/json' -d "$3"}; }

step "A machine configuration: tmux, and a stand-in agent"
cat >"$HOME/.orvane/config.yaml" <<YAML
version: $("$orvane" --version)
runner: tmux
agents:
  - id: fake
    label: Fake Agent
    command: $here/tests/fixtures/fake-agent {promptFile}
skills_installed: []
YAML
say "$HOME/.orvane/config.yaml"

step "A fresh git project"
project="$demo/shop"
mkdir -p "$project" && cd "$project"
git init -q -b main . && git -c user.email=demo@example.com -c user.name=Demo commit -q --allow-empty -m "Start"
git config user.email demo@example.com && git config user.name Demo
say "$project"

step "The chat: a tmux pane running the stand-in chat"
tmux new-session -d -s chat -x 160 -y 40 -c "$project" "ORVANE_BIN=$orvane $here/tests/fixtures/fake-chat"
await "the chat" 'chat | grep -q "fake chat: ready"'
say "$(chat | grep 'fake chat: ready')"

step "/orvane-start typed into the chat: starter backlog, daemon, router"
tmux send-keys -t chat -l "/orvane-start" && tmux send-keys -t chat Enter
await "the router" 'chat | grep -q "orvane router: background pid"'
chat | grep -E '^orvane (daemon|router):' | sed 's/^/   /'
url=$("$orvane" path url | sed 's#/shop/$##')
say "board: $url/shop/"
git add TODO.md && git commit -qm "Add the backlog"

line=$(grep -m1 -E -- '^- \[ \] .*id:[0-9a-z]{6}' TODO.md)
task=$(sed -E 's/.*id:([0-9a-z]{6}).*/\1/' <<<"$line")
title=$(sed -E 's/^- \[ \] (!+ )?//; s/ <!--.*//' <<<"$line")
say "first todo task: $task \"$title\""

step "Board click: dispatch $task to the fake agent"
say "POST /api/shop/dispatch -> $(api POST dispatch "{\"taskId\":\"$task\",\"agentId\":\"fake\"}")"
await "the slash command in the chat" "chat | grep -q '/orvane-dispatch $task fake'"
say "the router typed into the chat: /orvane-dispatch $task fake"
await "the task to be doing" "grep -qE -- '- \[(~|\?)\].*id:$task' TODO.md"
say "TODO.md: [~] $title  (the agent works in a tmux session of its own)"
await "the agent's commit" "grep -q -- '- \[?\].*id:$task' TODO.md"
say "the agent committed on its branch and flipped the task to [?]"

step "The daemon announces the review; the chat runs it"
await "the review in the chat" "chat | grep -q '/orvane-review $task'"
await "the review to finish" "chat | grep -q 'fake chat: done: /orvane-review $task'"
say "the router typed: /orvane-review $task"

step "Board click: approve"
say "POST /api/shop/approve -> $(api POST approve "{\"taskId\":\"$task\"}")"
await "the approval" "grep -q -- '- \[x\].*id:$task' TODO.md"
say "TODO.md: [x] $title"
say "git log -1: $(git log -1 --format='%h %s')"
git show --stat --format= HEAD | sed 's/^/   /'

if $keep; then
  step "Still running"
  say "board:          $url/shop/   (orvane open browser, or orvane open tui, from $project)"
  say "chat pane:      TMUX_TMPDIR=$TMUX_TMPDIR tmux attach -t chat"
  say "environment:    export HOME=$HOME ORVANE_HOME=$ORVANE_HOME TMUX_TMPDIR=$TMUX_TMPDIR ORVANE_STAMP_SALT=$ORVANE_STAMP_SALT"
  say "stop it all:    (in that environment) orvane stop; tmux kill-server; rm -rf $demo"
else
  step "Done: from a click to an approved commit. Cleaning up."
fi
