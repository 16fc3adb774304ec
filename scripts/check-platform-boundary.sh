#!/usr/bin/env bash
# Fails when code above the platform layer includes an operating-system or c-ares
# header. Only src/platform/ talks to the kernel and c-ares; everything else sees what
# that layer offers, so the Linux details stay in one place. Public headers count as
# above the platform. tests/, bench/ and tools/ may use system headers for their own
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
