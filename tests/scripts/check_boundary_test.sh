#!/usr/bin/env bash
# The boundary check against a copy of the tree: the copy as it is passes, and each
# include planted below makes it fail, naming the file and line it planted.
#
# Usage: check_boundary_test.sh REPOSITORY
set -euo pipefail

repo=$1
script=$repo/scripts/check-platform-boundary.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fresh_copy() {
  rm -rf "$scratch/tree"
  mkdir "$scratch/tree"
  for dir in src include tools examples bindings; do
    # -L: a real copy even where the tree is made of links, so a plant never reaches it
    [[ -d $repo/$dir ]] && cp -rL "$repo/$dir" "$scratch/tree/"
  done
}

fresh_copy
if ! "$script" "$scratch/tree" >"$scratch/out" 2>&1; then
  echo "the tree as it is fails the check:" >&2
  cat "$scratch/out" >&2
  exit 1
fi

# file to plant in | the include | what the message must say
cases='
src/runtime/library.cc|#include <sys/socket.h>|only src/platform/ may include system or c-ares headers
include/korvex/types.h|#include <ares.h>|only src/platform/ may include system or c-ares headers
src/platform/clock.cc|#include "runtime/library.h"|(runtime), a layer above its own (platform)
src/runtime/library.cc|#include <korvex/kx_socket.h>|(socket), a layer above its own (runtime)
src/socket/lifecycle.cc|#include "socks/session.h"|(socks), a layer above its own (socket)
src/socks/socks4.cc|#include "automation/dispatch.h"|(automation), a layer above its own (socks)
src/automation/dispatch.cc|#include <korvex/korvex.h>|(the programs), a layer above its own (automation)
include/korvex/kx_dns.h|#include <korvex/kx_socket.h>|(socket), a layer above its own (resolver)
include/korvex/variant.h|#include "platform/text.h"|an internal header of src/platform
tools/kxcat/main.cc|#include "socket/socket_internal.h"|an internal header of src/socket
src/resolver/kx_dns.cc|#include <korvex/unplaced.h>|a public header with no layer
'
while IFS='|' read -r file include expected; do
  [[ -z $file ]] && continue
  fresh_copy
  if [[ ! -f $scratch/tree/$file ]]; then
    echo "FAIL: $file is not in the tree any more: choose another file for this case" >&2
    failures=$((failures + 1))
    continue
  fi
  sed -i "1i $include" "$scratch/tree/$file"
  if "$script" "$scratch/tree" >"$scratch/out" 2>&1; then
    echo "FAIL: $file with '$include' passed the check" >&2
    failures=$((failures + 1))
  elif ! grep -qF -- "$expected" "$scratch/out" || ! grep -qF -- "$file" "$scratch/out"; then
    echo "FAIL: $file with '$include' failed without naming it as '$expected':" >&2
    cat "$scratch/out" >&2
    failures=$((failures + 1))
  fi
done <<<"$cases"

if ((failures > 0)); then
  exit 1
fi
echo "check-platform-boundary: the tree passes and every planted include is caught"
