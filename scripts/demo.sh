#!/usr/bin/env bash
# Shows what a fresh build can do, using the programs it built.
# Usage: demo.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: demo.sh BUILD_DIR}
kxcat=$build/tools/kxcat/kxcat
[[ -x $kxcat ]] || { echo "demo: $kxcat is not built" >&2; exit 1; }

# kxcat reports facts on stderr, one per line; the demo shows both streams.
echo "== kxcat info: the socket layer, the message window and this host"
output=$("$kxcat" info 2>&1)
[[ -n $output ]] || { echo "demo: kxcat info printed nothing" >&2; exit 1; }
printf '%s\n' "$output"
