# Shared by the analytics tool tests: the collector tool with its files in the current folder
# and its hits in ./hits.jsonl. Needs $collector, the array $runner (empty natively, the Wine
# runner for the Windows build), a function fail and `trap on_exit EXIT` in the script.
# shellcheck shell=bash

source "$(dirname "${BASH_SOURCE[0]}")/../collector/collector.sh"

# start_collector MODE DELAY_MS: sets $url once the collector listens.
start_collector() {
  tool=("${runner[@]}" "$collector")
  work=$PWD
  : >hits.jsonl
  start collector --mode "$1" --delay "$2" --log "$work/hits.jsonl"
  [[ "$port" =~ ^[0-9]+$ ]] || { pid= && return 1; }
  url="http://127.0.0.1:$port/collect"
}

stop_collector() {
  [ -n "${pid:-}" ] || return 0
  finish INT
  pid=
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
