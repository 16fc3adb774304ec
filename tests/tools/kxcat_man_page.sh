#!/usr/bin/env bash
# kxcat(1) as installed (the compressed page) renders without a single groff warning,
# and names every option that kxcat's --help lists, for the tool and for each
# subcommand, the output lines a script reads and the exit statuses.
#
# Usage: kxcat_man_page.sh KXCAT PAGE.gz
set -euo pipefail

kxcat=${1:?kxcat}
page=${2:?page}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kxcat-man.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "kxcat_man_page: $*" >&2; exit 1; }

# -ww: every warning groff knows; -P-cbou: plain text, no overstriking.
gzip -dc "$page" >"$scratch/kxcat.1"
groff -man -Tutf8 -ww -P-cbou "$scratch/kxcat.1" >"$scratch/rendered" 2>"$scratch/warnings" ||
  fail "groff failed: $(cat "$scratch/warnings")"
[[ ! -s $scratch/warnings ]] || fail "groff warns: $(cat "$scratch/warnings")"
# man(1) itself reads it too, as a user would.
MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$scratch/man-warnings" ||
  fail "man -l failed: $(cat "$scratch/man-warnings")"
[[ ! -s $scratch/man-warnings ]] || fail "man -l warns: $(cat "$scratch/man-warnings")"

# A word of the page, delimited as an option is (so --socks does not pass for
# --socks-user alone).
has() { grep -qE -- "(^|[^[:alnum:]-])$1([^[:alnum:]-]|$)" "$scratch/rendered"; }

"$kxcat" --help >"$scratch/help"
mapfile -t subcommands < <(sed -n '/^Subcommands:/,/^$/s/^  \([a-z]\+\) .*/\1/p' "$scratch/help")
((${#subcommands[@]} >= 5)) || fail "kxcat --help lists only: ${subcommands[*]}"

checked=0
check() {
  has "$1" || fail "$2 lists $1, the page does not"
  checked=$((checked + 1))
}
for option in $(grep -oE -- '--[[:alnum:]][[:alnum:]-]*' "$scratch/help" | sort -u); do
  check "$option" "kxcat --help"
done
for subcommand in "${subcommands[@]}"; do
  grep -qE "^   $subcommand( |$)" "$scratch/rendered" ||
    fail "no section for the subcommand $subcommand"
  "$kxcat" help "$subcommand" >"$scratch/help-$subcommand"
  options=$(sed -n '/^Options:/,$s/^  \(--[[:alnum:]][[:alnum:]-]*\).*/\1/p' \
              "$scratch/help-$subcommand")
  [[ -n $options ]] || fail "kxcat help $subcommand lists no option at all"
  for option in $options; do check "$option" "kxcat help $subcommand"; done
done

for line in "listening port" "bound ip port" "error code: text" "event Name arguments"; do
  grep -qF "$line" "$scratch/rendered" || fail "the output line '$line' is not described"
done
for section in SYNOPSIS DESCRIPTION SUBCOMMANDS OUTPUT "EXIT STATUS" EXAMPLES; do
  grep -qx "$section" "$scratch/rendered" || fail "no $section section"
done
for status in 0 1 2; do
  grep -qE "^       $status( |$)" "$scratch/rendered" || fail "exit status $status not described"
done
echo "kxcat(1): renders cleanly, $checked options of --help found, ${#subcommands[@]} subcommands"
