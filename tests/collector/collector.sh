# Shared by the tests that run the collector tool: it in the background, and its stop.
# Needs the array $tool (the collector with any runner in front of it), $work (an absolute
# folder for its files) and a function fail. The tool is a peer (scripts/common.sh): the
# script's `trap on_exit EXIT` stops it on any way out.
# shellcheck shell=bash

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"

# start NAME ARGS...: starts the tool in the background with a port file NAME.port; sets $pid
# and, once the file is there, $port (else it is empty, and the tool stopped). The first Wine
# start makes the prefix, hence the bound.
start() {
  local name=$1
  shift
  rm -f "$name.port"
  start_peer "${tool[@]}" --port-file "$work/$name.port" "$@" </dev/null >"$name.out" \
    2>"$name.err"
  pid=$peer_pid
  port=
  if wait_until 1200 "$pid" read_port_file "$name.port"; then
    port=$file_port
  else
    fail "$name: no port in $name.port; standard error: $(cat "$name.err")"
    stop_peer "$pid"
  fi
}

# finish SIGNAL: sends the signal to the tool and waits (bounded) for it to end, then stops
# whatever is left of its process group; the tool's exit code in $rc.
finish() {
  local i
  kill "-$1" "$pid" 2>/dev/null
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the tool did not end on SIG$1"
  stop_peer "$pid" KILL
  rc=$peer_status
}
