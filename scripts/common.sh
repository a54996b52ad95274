# Shared by the README commands: the Debian packages the project needs, installed on demand.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What the builds, the tests and the tools need. wine32 is the only i386 package.
PACKAGES=(
  cmake ninja-build g++ pkg-config git
  googletest zlib1g-dev locales
  g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686 libz-mingw-w64-dev
  wine wine32:i386 xvfb xauth imagemagick x11-utils
  clang libclang-rt-14-dev clang-format
  openssl libssl-dev microsocks tinyproxy curl nginx iproute2 osslsigncode
  libpng-dev jq
  libsqlite3-dev sqlite3
  chromium
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_packages [EXTRA...]: PACKAGES and the EXTRA ones a single script needs.
ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
}

# nginx_user_line: the user line of a peer's nginx.conf. Run as root, the master would hand the
# workers to nobody, who may not even enter the folder (a checkout in a private home, or in
# mktemp -d): they keep the master's user.
nginx_user_line() {
  if [ "$(id -u)" -eq 0 ]; then echo "user $(id -un) $(id -gn);"; fi
}

# wait_until TRIES PID CHECK...: runs CHECK every 0.1 s until it succeeds (0), or PID has ended
# or TRIES checks have failed (1). CHECK runs in this shell, so it may set variables.
wait_until() {
  local tries=$1 pid=$2 i
  shift 2
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# read_port_file FILE: true once FILE holds a port number, which it sets as $file_port. Quiet
# while FILE is not there yet: the shell reports a failed `<` before a later 2>/dev/null of the
# same command applies, so the group's own redirection goes first.
read_port_file() {
  file_port=$({ tr -d '\r\n' <"$1"; } 2>/dev/null)
  [[ "$file_port" =~ ^[0-9]+$ ]]
}

# configure_build DIR [CMAKE ARGS...]: configures once, then builds incrementally.
configure_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/build/$dir" -G Ninja "$@" >"$ROOT/build/$dir.configure.log" 2>&1 ||
    { cat "$ROOT/build/$dir.configure.log"; return 1; }
  cmake --build "$ROOT/build/$dir"
}

# Peers: the servers and tools a test starts around its program. Each runs as the leader of
# a process group of its own, so that stopping it stops whatever it started too (nginx's
# workers, a Wine program's helpers), and a script stops all of its peers on every way out:
# `trap on_exit EXIT`. Safe under `set -e`.
peer_pids=()
exit_hooks=()

# start_peer CMD...: starts CMD in the background in a session of its own and sets $peer_pid.
# Redirect the call as CMD's own streams, standard input included (</dev/null for none).
start_peer() {
  # The background child of a script is never a group leader, so setsid does not fork and
  # $! is CMD itself.
  setsid "$@" <&0 &
  peer_pid=$!
  peer_pids+=("$peer_pid")
}

# stop_peer PID [SIGNAL]: sends SIGNAL (TERM by default) to the peer's process group, waits at
# most 10 s for the group to end, then kills what is left of it. Sets $peer_status.
stop_peer() {
  local pid=$1 signal=${2:-TERM} i rest=()
  kill "-$signal" -- "-$pid" 2>/dev/null || kill "-$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  kill -KILL "$pid" 2>/dev/null || true
  peer_status=0
  wait "$pid" 2>/dev/null || peer_status=$?
  for i in "${peer_pids[@]}"; do
    [ "$i" = "$pid" ] || rest+=("$i")
  done
  peer_pids=("${rest[@]}")
}

# wait_peer PID: waits for the peer to end by itself (bound it: a timeout in front of CMD),
# then stops what is left of its group. Sets $peer_status to the peer's exit status.
wait_peer() {
  local status=0
  wait "$1" 2>/dev/null || status=$?
  stop_peer "$1"
  peer_status=$status
}

# stop_peers: stops every peer still running, the last started first.
stop_peers() {
  local i
  for ((i = ${#peer_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${peer_pids[$i]}" 2>/dev/null || true
  done
  while [ ${#peer_pids[@]} -gt 0 ]; do
    stop_peer "${peer_pids[-1]}"
  done
}

# at_exit FUNCTION: on_exit calls it (the last added first), before it stops the peers.
at_exit() { exit_hooks+=("$1"); }

on_exit() {
  local i
  for ((i = ${#exit_hooks[@]} - 1; i >= 0; i--)); do
    "${exit_hooks[$i]}" || true
  done
  exit_hooks=()
  stop_peers
}

# run_command CMD...: runs CMD with this script's standard input and returns its status. CMD
# runs in the background and is waited for, so that INT or TERM reaches this script at once:
# it is passed on to CMD, and the script exits (its EXIT trap stopping the peers).
run_command() {
  command_pid=""
  trap 'pass_signal 130' INT
  trap 'pass_signal 143' TERM
  "$@" <&0 &
  command_pid=$!
  local status=0
  wait "$command_pid" || status=$?
  command_pid=""
  return "$status"
}

pass_signal() {
  if [ -n "${command_pid:-}" ]; then
    kill -TERM "$command_pid" 2>/dev/null || true
  fi
  exit "$1"
}

# The inodes of the TCP sockets that listen on PORT, on any address, from the kernel's own
# tables (fields: sl local_address rem_address st ... inode; st 0A is LISTEN).
listening_inodes() {
  local hex
  printf -v hex '%04X' "$1"
  awk -v port="$hex" '$4 == "0A" && substr($2, length($2) - 3) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# peer_listens PID PORT: true when the process PID itself holds a socket listening on PORT.
peer_listens() {
  local inodes links
  inodes=$(listening_inodes "$2")
  [ -n "$inodes" ] || return 1
  links=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' -printf '%l\n' \
    2>/dev/null) || true
  grep -qxF -f <(sed 's/.*/socket:[&]/' <<<"$inodes") <<<"$links"
}

# start_on_free_ports COUNT LAUNCH [ARGS...]: starts a peer on COUNT consecutive free ports.
# Picks random ports that nothing listens on, below the range the system hands out for port 0
# and outgoing connections, calls `LAUNCH ARGS... PORT...`, which starts the peer with
# start_peer, and waits until that peer itself listens on every one of them. A peer that
# ends, or a port that another program took meanwhile, costs a try: at most 10, each of at
# most 10 s. Sets $port (the first port) and $peer_pid; returns 1 when no try worked.
start_on_free_ports() {
  local count=$1 launch=$2 low try i p ports pid ready
  shift 2
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range || low=32768
  if [ "$low" -lt $((10000 + 1000 + count)) ]; then
    # The system hands out nearly every port; any random one will do, with the same checks.
    low=60000
  fi
  for ((try = 0; try < 10; try++)); do
    p=$((10000 + (RANDOM * 32768 + RANDOM) % (low - 10000 - count)))
    ports=()
    for ((i = 0; i < count; i++)); do ports+=($((p + i))); done
    ready=yes
    for p in "${ports[@]}"; do
      [ -z "$(listening_inodes "$p")" ] || ready=""
    done
    [ -n "$ready" ] || continue
    peer_pid=""
    "$launch" "$@" "${ports[@]}" || true
    pid=$peer_pid
    [ -n "$pid" ] || return 1
    for ((i = 0; i < 100; i++)); do
      ready=yes
      for p in "${ports[@]}"; do
        peer_listens "$pid" "$p" || { ready="" && break; }
      done
      if [ -n "$ready" ]; then
        port=${ports[0]}
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_peer "$pid"
  done
  return 1
}
