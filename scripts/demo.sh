#!/usr/bin/env bash
# Shows what a fresh build can do, using the kxcat it built: the socket layer's facts, a
# host look-up, a line over TCP and a datagram over UDP between a listener and a client on
# loopback (with their events), and the same line through a SOCKS5 proxy that the demo
# starts itself when one is installed. Every step is bounded in time, every process it
# starts is stopped when it ends, and the exit status is non-zero when a step fails.
# Usage: demo.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: demo.sh BUILD_DIR}
kxcat=$build/tools/kxcat/kxcat
[[ -x $kxcat ]] || { echo "demo: $kxcat is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-demo.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Waits up to $2 tenths of a second for the process $1 to end; its status, or fails.
wait_bounded() {
  local pid=$1 tenths=$2 i
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "process $pid still running after $((tenths / 10)) s"
  local status=0
  wait "$pid" || status=$?
  return "$status"
}

# Waits up to 5 s for the `listening <port>` line in the file $1 and prints the port.
listening_port() {
  local i port
  for ((i = 0; i < 50; i++)); do
    port=$(sed -n 's/^listening \([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null || true)
    [[ -n $port ]] && { echo "$port"; return 0; }
    sleep 0.1
  done
  fail "no 'listening' line from the listener; it said: $(cat "$1" 2>/dev/null)"
}

# Indents what a program printed, so that it stands apart from the demo's own lines.
show() { sed 's/^/    /' "$@"; }

# Runs one exchange: a `kxcat listen 0 --once --echo --events` (with the extra listen
# flags in $1), then `kxcat connect --events` (with the connect arguments in the rest)
# sending one line to it, and checks that the line came back whole.
exchanges=0
exchange() {
  local listen_flags=$1 line=$2
  shift 2
  # Files of this exchange's own: a file of an earlier one could still show its port
  # before the new listener has even opened it.
  local out=$work/$((++exchanges))
  # shellcheck disable=SC2086  # the listen flags are words on purpose
  "$kxcat" listen 0 --once --echo --events $listen_flags \
    <"$work/empty" >"$out.listen.out" 2>"$out.listen.err" &
  local listener=$!
  pids+=("$listener")
  local port
  port=$(listening_port "$out.listen.err")
  echo "\$ printf '$line\\n' | kxcat connect --events $* $port"
  local status=0
  printf '%s\n' "$line" | timeout 15 "$kxcat" connect --events "$@" "$port" \
    >"$out.connect.out" 2>"$out.connect.err" || status=$?
  echo "  stdout:"
  show "$out.connect.out"
  echo "  stderr:"
  show "$out.connect.err"
  [[ $status -eq 0 ]] || fail "kxcat connect exited with $status"
  [[ $(cat "$out.connect.out") == "$line" ]] || fail "the line did not come back whole"
  status=0
  wait_bounded "$listener" 50 || status=$?
  echo "  the listener (kxcat listen 0 --once --echo --events${listen_flags:+ $listen_flags}), stderr:"
  show "$out.listen.err"
  [[ $status -eq 0 ]] || fail "kxcat listen exited with $status"
  [[ $(cat "$out.listen.out") == "$line" ]] || fail "the listener received something else"
}

: >"$work/empty"

echo "== kxcat info: the socket layer, the message window and this host"
output=$(timeout 10 "$kxcat" info 2>&1) || fail "kxcat info failed: $output"
[[ -n $output ]] || fail "kxcat info printed nothing"
printf '%s\n' "$output" | show

echo
echo "== kxcat resolve localhost: a look-up through kxDNS (the hosts file answers)"
output=$(timeout 15 "$kxcat" resolve localhost 2>&1) || fail "the look-up failed: $output"
printf '%s\n' "$output" | show
[[ $output == ip=127.* ]] || fail "localhost did not resolve to a loopback address"

echo
echo "== A line over TCP: a client reaches a listener by name (localhost) and gets it back"
exchange "" "hello over TCP" localhost

echo
echo "== A datagram over UDP, the same way"
exchange "--udp" "hello over UDP" --udp localhost

echo
echo "== The same line through a SOCKS5 proxy"
proxy=""
proxy_port=""
# A loopback port that takes connections: the proxy is up.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Runs the proxy starter $1 (which execs the proxy on the port it is given) on a free port
# and waits until the proxy takes connections there.
start_proxy() {
  local attempt i pid
  for ((attempt = 0; attempt < 5; attempt++)); do
    proxy_port=$((20000 + RANDOM % 40000))
    port_open "$proxy_port" && continue
    "$1" "$proxy_port" >"$work/proxy.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    for ((i = 0; i < 30; i++)); do
      port_open "$proxy_port" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  done
  return 1
}
launch_microsocks() { exec microsocks -i 127.0.0.1 -p "$1"; }
launch_dante() {
  printf '%s\n' "internal: 127.0.0.1 port = $1" "external: 127.0.0.1" "clientmethod: none" \
    "socksmethod: none" "user.privileged: root" "user.unprivileged: nobody" \
    "client pass {" "  from: 127.0.0.0/8 to: 0.0.0.0/0" "}" \
    "socks pass {" "  from: 127.0.0.0/8 to: 127.0.0.0/8" "  command: connect" "}" \
    >"$work/danted.conf"
  exec danted -N 1 -f "$work/danted.conf" -p "$work/danted.pid"
}
if command -v microsocks >/dev/null; then
  proxy=microsocks
elif command -v danted >/dev/null && [[ $(id -u) -eq 0 ]]; then
  # dante hands its work to the user nobody, which takes root to start.
  proxy=dante
fi
if [[ -n $proxy ]]; then
  start_proxy "launch_$proxy" || fail "$proxy did not start: $(cat "$work/proxy.log")"
fi
if [[ -n $proxy ]]; then
  echo "(started $proxy on 127.0.0.1:$proxy_port for this demo)"
  exchange "" "hello through $proxy" --socks "127.0.0.1:$proxy_port" --socks-version 5 localhost
else
  echo "No SOCKS5 proxy is installed (microsocks, or dante as root), so this step is left"
  echo "out. 'apt-get install microsocks' adds it."
fi

echo
echo "demo: done"
