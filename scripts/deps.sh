#!/usr/bin/env bash
# Makes sure every Debian package in scripts/packages.txt is installed. As root it
# installs what is missing; otherwise it prints the one command that would, and fails,
# so a build never starts half-equipped.
#
# Environment: KORVEX_PACKAGES names another package list (the default is the one
# beside this script).
set -euo pipefail

list=${KORVEX_PACKAGES:-$(dirname "${BASH_SOURCE[0]}")/packages.txt}
[[ -r $list ]] || { echo "deps: cannot read package list $list" >&2; exit 1; }

# Comments run from '#' to the end of the line; blank lines are ignored.
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list")
((${#wanted[@]} > 0)) || { echo "deps: $list names no package" >&2; exit 1; }

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps: no dpkg-query here; this script knows Debian only." >&2
  echo "deps: install the equivalents of: ${wanted[*]}" >&2
  exit 1
fi

# One dpkg-query for the whole list keeps the common case (all present) fast. A name
# dpkg has never heard of prints nothing on stdout, and a known but removed package
# shows a status other than "ii", so both count as missing.
declare -A installed=()
while read -r status name; do
  [[ $status == ii ]] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null || true)

missing=()
for package in "${wanted[@]}"; do
  [[ -n ${installed[$package]:-} ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

install_args=(install -y --no-install-recommends "${missing[@]}")
if ((EUID != 0)); then
  echo "deps: missing Debian packages: ${missing[*]}" >&2
  echo "deps: install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get ${install_args[*]}" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Server packages (danted, sshd) try to start their service when installed; the tests
# start their own instances, and a service that cannot start must not fail the install.
# The standard way to say so is a policy-rc.d that denies every start.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update
apt-get "${install_args[@]}" </dev/null
