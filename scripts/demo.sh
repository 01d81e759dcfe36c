#!/usr/bin/env bash
# The program's main job as far as this build goes, in a throw-away
# repository: a backlog gets its ids, is linted, and its paths are shown.
set -euo pipefail
command -v orvane >/dev/null || { echo "orvane is not on PATH" >&2; exit 1; }
orvane --version

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
export ORVANE_HOME="$demo/home"
mkdir -p "$demo/shop" && cd "$demo/shop"
git init -q -b main . && git -c user.email=demo@example.com -c user.name=Demo commit -q --allow-empty -m start
cat > TODO.md <<'MD'
---
runner: tmux
agents:
  - id: claude
    label: Claude
    command: claude --dangerously-skip-permissions {promptFile}
---
### Backend
- [ ] !! Fix login
  > Users are logged out after a minute; keep the session API unchanged.
- [ ] Add a health check endpoint
MD

echo; echo "\$ orvane path tasks"; orvane path tasks
echo; echo "\$ orvane logs   # builds the engine, which gives every list and task an id"; orvane logs
echo; echo "\$ cat TODO.md"; cat TODO.md
echo; echo "\$ orvane lint"; orvane lint
echo; echo "Run 'orvane help' for every command; 'orvane dispatch <task> claude' starts an agent."
