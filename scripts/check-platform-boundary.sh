#!/usr/bin/env bash
# Checks the layering of the library, in two rules:
#
# 1. Only src/platform/ includes an operating-system or c-ares header. Everything else
#    sees what that layer offers, so the Linux details stay in one place. Public headers
#    count as above the platform.
# 2. No layer includes one above it. From the bottom up: platform, runtime, resolver,
#    socket, socks, automation; each public header of include/korvex/ belongs to the
#    layer that implements it (the table below), the umbrella korvex.h to none but the
#    programs; tools/, examples/ and bindings/ are programs on the public headers alone.
#    A layer may include its own headers and those of any layer below it.
#
# tests/, bench/ and fuzz/ may use system headers and internal headers for their own
# peers and are not checked.
#
# Usage: check-platform-boundary.sh [ROOT]   (ROOT defaults to the repository)
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"

# <sys/...> covers <sys/epoll.h>, <sys/socket.h> and the rest; <ares_*.h> are the
# c-ares headers that <ares.h> pulls in; <linux/...> are kernel headers.
forbidden='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](sys/|netinet/|arpa/|linux/|ares\.h|ares_[^>"]*\.h|netdb\.h|unistd\.h|fcntl\.h|poll\.h)'

dirs=()
[[ -d src ]] && dirs+=(src)
[[ -d include ]] && dirs+=(include)
if ((${#dirs[@]} == 0)); then
  echo "platform boundary: no src/ or include/ under $root" >&2
  exit 1
fi

hits=$(grep -rnE --include='*.h' --include='*.hh' --include='*.hpp' --include='*.cc' \
         --include='*.cpp' --include='*.inc' "$forbidden" "${dirs[@]}" \
       | grep -v '^src/platform/' || true)

if [[ -n $hits ]]; then
  echo "platform boundary: only src/platform/ may include system or c-ares headers:" >&2
  printf '%s\n' "$hits" >&2
  exit 1
fi
echo "platform boundary: ok (${dirs[*]} checked)"

# --- Layers ----------------------------------------------------------------------------

# The layers of src/, bottom first; a file's layer is the folder it lives in.
layers=(platform runtime resolver socket socks automation)
# The layer of each public header: the one whose code implements what it declares.
public_layers='
aligned_bytes.h platform
memory_block.h  platform
ref.h           platform
text.h          platform
types.h         platform
variant.h       platform
kx_subclass.h   runtime
kx_winsock_info.h runtime
library_object.h runtime
message_loop.h  runtime
kx_dns.h        resolver
kx_socket.h     socket
automation.h    automation
korvex.h        programs
'
# Above every layer: the umbrella header, and the programs built on the public headers.
programs_rank=${#layers[@]}

layer_files=()
for layer in "${layers[@]}"; do
  [[ -d src/$layer ]] && layer_files+=("src/$layer")
done
[[ -d include/korvex ]] && layer_files+=(include/korvex)
for program_dir in tools examples bindings; do
  [[ -d $program_dir ]] && layer_files+=("$program_dir")
done

include_lines=$(grep -rnE --include='*.h' --include='*.hh' --include='*.hpp' --include='*.cc' \
                  --include='*.cpp' --include='*.inc' \
                  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' \
                  "${layer_files[@]}" || true)

violations=$(awk -v layer_list="${layers[*]}" -v programs_rank="$programs_rank" \
                 -v public_table="$public_layers" -v script="$0" '
BEGIN {
  count = split(layer_list, names, " ")
  for (i = 1; i <= count; ++i) rank[names[i]] = i - 1
  rank["programs"] = programs_rank
  names[programs_rank + 1] = "programs"
  rows = split(public_table, lines, "\n")
  for (i = 1; i <= rows; ++i) {
    if (split(lines[i], field, " ") == 2) public_rank[field[1]] = rank[field[2]]
  }
}
function layer_name(r) { return r == programs_rank ? "the programs" : names[r + 1] }
{
  # grep -n output: path:line:text
  first = index($0, ":")
  path = substr($0, 1, first - 1)
  rest = substr($0, first + 1)
  second = index(rest, ":")
  line = substr(rest, 1, second - 1)
  text = substr(rest, second + 1)
  match(text, /[<"][^>"]+[>"]/)
  target = substr(text, RSTART + 1, RLENGTH - 2)

  # The layer of the including file.
  split(path, part, "/")
  if (part[1] == "src") {
    if (!(part[2] in rank)) next
    own = rank[part[2]]
  } else if (part[1] == "include") {
    if (!(part[3] in public_rank)) {
      if (!(path in unplaced)) {
        unplaced[path] = 1
        printf "%s: a public header with no layer: give it one in the table of %s\n", path, script
      }
      next
    }
    own = public_rank[part[3]]
  } else {
    own = programs_rank
  }

  # The layer of what it includes; system, standard and same-folder headers have none.
  split(target, piece, "/")
  if (piece[1] == "korvex" && piece[3] == "") {
    if (!(piece[2] in public_rank)) {
      printf "%s:%s: includes %s, a public header with no layer: give it one in the table of %s\n", path, line, target, script
      next
    }
    theirs = public_rank[piece[2]]
  } else if ((piece[1] in rank) && piece[1] != "programs" && piece[2] != "") {
    theirs = rank[piece[1]]
    if (part[1] != "src") {
      printf "%s:%s: includes %s, an internal header of src/%s: public headers and programs use only <korvex/...>\n", path, line, target, piece[1]
      next
    }
  } else {
    next
  }
  if (theirs > own) {
    printf "%s:%s: includes %s (%s), a layer above its own (%s)\n", path, line, target, layer_name(theirs), layer_name(own)
  }
}' <<<"$include_lines")

if [[ -n $violations ]]; then
  echo "layering: a layer may include only its own headers and those below it" >&2
  echo "  (bottom first: ${layers[*]}, then the programs):" >&2
  printf '%s\n' "$violations" >&2
  exit 1
fi
echo "layering: ok (${layers[*]}, public headers, programs)"
