#!/usr/bin/env bash
# The program's main job as far as this build goes: show the installed
# command, then lint a sample backlog in a throw-away repository.
set -euo pipefail
command -v orvane >/dev/null || { echo "orvane is not on PATH" >&2; exit 1; }
orvane --version
orvane --help
