# Shared by the tests that run the collector tool: it in the background, and its stop.
# Needs the array $tool (the collector with any runner in front of it), $work (an absolute
# folder for its files) and a function fail.
# shellcheck shell=bash

# start NAME ARGS...: starts the tool in the background with a port file NAME.port; sets $pid
# and, once the file is there, $port. The first Wine start makes the prefix, hence the bound.
start() {
  local name=$1 i
  shift
  rm -f "$name.port"
  "${tool[@]}" --port-file "$work/$name.port" "$@" >"$name.out" 2>"$name.err" &
  pid=$!
  port=
  for ((i = 0; i < 1200; i++)); do
    if [ -f "$name.port" ]; then
      port=$(tr -d '\r\n' <"$name.port")
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ "$port" =~ ^[0-9]+$ ]] || fail "$name: no port in $name.port; standard error: $(cat "$name.err")"
}

# finish SIGNAL: sends the signal and waits (bounded) for the tool to end; its exit code in $rc.
finish() {
  local i
  kill "-$1" "$pid" 2>/dev/null
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "the tool did not end on SIG$1"
    kill -KILL "$pid"
  fi
  wait "$pid"
  rc=$?
}

