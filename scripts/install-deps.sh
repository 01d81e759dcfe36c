#!/usr/bin/env bash
# Installs the Debian packages orvane builds, tests and benchmarks with.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git tmux
  libcli11-dev nlohmann-json3-dev libboost1.74-dev libre2-dev libutf8proc-dev
  nettle-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev hyperfine time wrk curl
  lld         # links the sanitizer test programs faster
  libcurl4    # https for `orvane subscribe`, loaded at run time (never linked)
  bsdutils    # `script`: the tests' pseudo-terminal for init and uninstall
  chromium    # the web board's browser tests
  dpkg-dev    # dpkg-shlibdeps: the shared libraries in the package's Depends
  man-db groff-base bash-completion zsh fish  # the package tests use what they install
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
