#!/usr/bin/env bash
# Shows what a fresh build can do, using the programs it built.
# Usage: demo.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: demo.sh BUILD_DIR}
kxcat=$build/tools/kxcat/kxcat
[[ -x $kxcat ]] || { echo "demo: $kxcat is not built" >&2; exit 1; }

echo "== kxcat info: the library's view of this machine"
"$kxcat" info
