# Shared by the analytics tool tests: the collector tool in the background, in the current
# folder (its port in ./port, its hits in ./hits.jsonl). Needs $collector and the array
# $runner (empty natively, the Wine runner for the Windows build).
# shellcheck shell=bash

collector_pid=

# start_collector MODE DELAY_MS: sets $url once the collector listens (at most 60 s).
start_collector() {
  rm -f port hits.jsonl
  touch hits.jsonl
  "${runner[@]}" "$collector" --mode "$1" --delay "$2" --port-file port --log hits.jsonl \
    </dev/null >collector.out 2>&1 &
  collector_pid=$!
  trap stop_collector EXIT
  local i
  for ((i = 0; i < 600; i++)); do
    if [ -s port ]; then
      url="http://127.0.0.1:$(tr -d '\r\n' <port)/collect"
      return 0
    fi
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the collector did not start: $(cat collector.out)"
  return 1
}

stop_collector() {
  [ -n "$collector_pid" ] || return 0
  kill "$collector_pid" 2>/dev/null
  wait "$collector_pid" 2>/dev/null
  collector_pid=
}

# wait_lines TEXT N: true once at least N lines of the log hold TEXT (at most 60 s).
wait_lines() {
  local i
  for ((i = 0; i < 600; i++)); do
    [ "$(grep -cF -- "$1" hits.jsonl)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
