# Shared by scripts/demo and the end-to-end tests: runs of TarveloDownloader.exe under Wine
# against local peers. A download server (nginx over HTTPS, with a CA made for the runs that
# only their own Wine prefix trusts), the collector tool, the program built for the two, each
# run watched from outside (window probe, debugger output, the records of the fake setup and
# product, the collector's hits), and the timeline made of all of them.
# Needs scripts/common.sh and `trap on_exit EXIT` in the caller, which sets:
#   local_dir   an absolute folder for the files of the runs (made afresh)
#   wine_run    cmake/wine-run
#   prefix      the runs' own Wine prefix (absolute)
#   tools_bin   a Windows build's bin folder with tarvelo-debug-runner, tarvelo-win-probe,
#               tarvelo-collector, tarvelo-fake-setup and trust-test-ca
# shellcheck shell=bash

local_lib=${BASH_SOURCE[0]}
# Every program of the prefix opens on this Wine desktop, which draws the window's frame.
local_desktop=TarveloRun
local_window=(--class TarveloForm --desktop "$local_desktop")

local_say() { echo "$*" >&2; }

# stamped OUT CMD...: runs CMD, each line of its standard output written to OUT as it comes,
# led by the wall-clock time in ms; returns CMD's status.
stamped() {
  local out=$1 line us
  shift
  "$@" | while IFS= read -r line; do
    # The shell's own clock in µs (its decimal mark may be a comma), without a process a line.
    us=${EPOCHREALTIME/[.,]/}
    printf '%s %s\n' "${us:0:-3}" "${line%$'\r'}"
  done >"$out"
  return "${PIPESTATUS[0]}"
}

# start_stamped OUT CMD...: the same as a peer; sets $peer_pid.
start_stamped() {
  start_peer bash -c 'source "$1"; shift; stamped "$@"' _ "$local_lib" "$@" </dev/null \
    2>>"$local_dir/peers.err"
}

# local_display: an X display of the runs' own (Xvfb), so that no other program's window
# covers theirs in a screenshot; sets DISPLAY and XAUTHORITY. Xvfb picks a free display
# number itself, and takes only clients that show the run's cookie (the server reads every
# cookie of its file, whatever display the entry names).
local_display() {
  local n="" cookie
  cookie=$(mcookie) || return 1
  rm -f "$local_dir/display" "$local_dir/xauth"
  xauth -q -f "$local_dir/xauth" add :0 . "$cookie" 2>/dev/null || return 1
  start_peer Xvfb -displayfd 3 -auth "$local_dir/xauth" -screen 0 1024x768x24 -nolisten tcp \
    3>"$local_dir/display" </dev/null >"$local_dir/xvfb.log" 2>&1
  # Xvfb writes the display's number as a port file's one line.
  wait_until 100 "$peer_pid" read_port_file "$local_dir/display" ||
    { local_say "Xvfb did not start: $(cat "$local_dir/xvfb.log")" && return 1; }
  n=$file_port
  xauth -q -f "$local_dir/xauth" add ":$n" . "$cookie" || return 1
  export DISPLAY=:$n XAUTHORITY=$local_dir/xauth
}

# Waited for in the background, so that Ctrl+C or TERM ends the caller at once (timeout runs
# in a process group of its own, which the terminal's Ctrl+C does not reach).
in_prefix() { run_command timeout 300 "$wine_run" "$prefix" "$@" </dev/null; }
stop_prefix() { WINEPREFIX=$prefix WINEDEBUG=-all wineserver -k 2>/dev/null || true; }
local_probe() { in_prefix "$tools_bin/tarvelo-win-probe.exe" "$@"; }

# local_wait_state Waiting|Working|Ready TIMEOUT_MS: waits until the window shows the state,
# by what shows first in it (see local_states); the probe's line on standard output.
local_wait_state() {
  local shows
  case $1 in
    Waiting) shows=(--title Install) ;;
    Working) shows=(--control-class msctls_progress32) ;;
    Ready) shows=(--text-prefix "Start Now") ;;
    *) return 2 ;;
  esac
  local_probe wait "${local_window[@]}" "${shows[@]}" --visible --timeout "$2"
}

# A Unix path as a Windows one, on the Z: drive that maps / in every prefix. Tools whose
# working folder is on another drive still find the file.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# local_setup: a display when there is none (or LOCAL_OWN_DISPLAY is set), certificates, the
# prefix made afresh (an install of an earlier run would give the setup another folder), the
# download server and the collector. Sets
# $download_port, $collect_port and $local_www (the server's root; its files are under
# download/: the fake setup as TarveloDownloaderSetup.exe, the configuration by local_config),
# and the code-signing certificate of the runs' CA that signed that setup: $local_signer_pfx,
# $local_signer_password_file and $local_signer_name (for TARVELO_SETUP_PUBLISHER).
local_setup() {
  case $local_dir in
    *[\"\\\$]*)
      local_say "nginx cannot take a folder whose path has \", \\ or \$ in it: $local_dir"
      return 1
      ;;
  esac
  rm -rf "$local_dir" && mkdir -p "$local_dir" || return 1
  stop_prefix
  rm -rf "$prefix"
  at_exit stop_prefix
  # The prefix's programs keep the display they started with: the display comes first.
  if [ -z "${DISPLAY:-}" ] || [ -n "${LOCAL_OWN_DISPLAY:-}" ]; then local_display || return 1; fi
  "$ROOT/tests/tls/make-certs" "$local_dir/certs" || return 1
  local_signer_pfx=$local_dir/certs/signer.pfx
  local_signer_password_file=$local_dir/certs/signing.pass
  local_signer_name=$(head -n 1 "$local_dir/certs/signer.name")
  local_prefix || return 1
  local_www=$local_dir/www
  mkdir -p "$local_www/download" "$local_dir/nginx-tmp"
  cp "$tools_bin/tarvelo-fake-setup.exe" "$local_www/download/TarveloDownloaderSetup.exe" ||
    return 1
  # Signed before it is served, so that a program built with the publisher setting runs it.
  "$ROOT/scripts/sign" "$local_www/download/TarveloDownloaderSetup.exe" \
    --pfx "$local_signer_pfx" --password-file "$local_signer_password_file" \
    >"$local_dir/sign.log" 2>&1 || { cat "$local_dir/sign.log" >&2 && return 1; }
  if ! start_on_free_ports 1 local_launch_nginx; then
    local_say "nginx did not start: $(cat "$local_dir/nginx.out" "$local_dir/nginx-error.log")"
    return 1
  fi
  download_port=$port
  local_collector
}

# The desktop of 800 x 600 and the CA in the Root store. A running server would keep the old
# desktop setting, so it is stopped in between.
local_prefix() {
  in_prefix reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d "$local_desktop" /f \
    >"$local_dir/prefix.log" 2>&1 &&
    in_prefix reg add 'HKCU\Software\Wine\Explorer\Desktops' /v "$local_desktop" /d 800x600 /f \
      >>"$local_dir/prefix.log" 2>&1 || { cat "$local_dir/prefix.log" >&2 && return 1; }
  stop_prefix
  TARVELO_TLS_CA_DER=$local_dir/certs/ca.der in_prefix "$tools_bin/trust-test-ca.exe" add \
    >>"$local_dir/prefix.log" 2>&1 || { cat "$local_dir/prefix.log" >&2 && return 1; }
}

local_launch_nginx() {
  # Run as root, the workers would go to nobody, who may not enter the folder.
  cat >"$local_dir/nginx.conf" <<CONF
$(nginx_user_line)
daemon off;
worker_processes 1;
pid "$local_dir/nginx.pid";
lock_file "$local_dir/nginx.lock";
error_log "$local_dir/nginx-error.log" info;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  log_format run '\$msec \$request_method "\$request_uri" \$status \$body_bytes_sent "\$http_range"';
  access_log "$local_dir/access.log" run;
  client_body_temp_path "$local_dir/nginx-tmp/body";
  proxy_temp_path "$local_dir/nginx-tmp/proxy";
  fastcgi_temp_path "$local_dir/nginx-tmp/fastcgi";
  uwsgi_temp_path "$local_dir/nginx-tmp/uwsgi";
  scgi_temp_path "$local_dir/nginx-tmp/scgi";
  server {
    listen 127.0.0.1:$1 ssl;
    server_name localhost;
    ssl_certificate "$local_dir/certs/good.crt";
    ssl_certificate_key "$local_dir/certs/good.key";
    ssl_protocols TLSv1.2 TLSv1.3;
    root "$local_www";
    # Bytes per second and connection; 0 is no limit.
    location / { limit_rate ${LOCAL_RATE:-0}; }
  }
}
CONF
  : >"$local_dir/nginx-error.log"
  start_peer nginx -p "$local_dir" -c "$local_dir/nginx.conf" -e "$local_dir/nginx-error.log" \
    </dev/null >"$local_dir/nginx.out" 2>&1
}

# The collector tool in the prefix, on a port it picks itself; its hits go to hits.jsonl.
local_collector() {
  : >"$local_dir/hits.jsonl"
  start_peer "$wine_run" "$prefix" "$tools_bin/tarvelo-collector.exe" \
    --port-file "$local_dir/collector.port" --log "$local_dir/hits.jsonl" </dev/null \
    >"$local_dir/collector.out" 2>&1
  if ! wait_until 1200 "$peer_pid" read_port_file "$local_dir/collector.port"; then
    local_say "the collector did not start: $(cat "$local_dir/collector.out")"
    return 1
  fi
  collect_port=$file_port
}

# local_config [KEY=VALUE...]: the configuration file the server hands out, section
# "system"; with no pair there is none (the server answers 404).
local_config() {
  local ini=$local_www/download/TarveloDownloader.ini pair
  rm -f "$ini"
  [ $# -eq 0 ] && return 0
  {
    printf '[system]\r\n'
    for pair in "$@"; do printf '%s\r\n' "$pair"; done
  } >"$ini"
}

# local_configure BUILD_DIR [CMAKE ARGS...]: the Windows build of the runs, in BUILD_DIR.
local_configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release "$@" >"$dir/local.configure.log" 2>&1 ||
    { cat "$dir/local.configure.log" >&2 && return 1; }
}

# local_build BUILD_DIR [TARGET | -DSETTING=VALUE...]: the program, and TARGETs, built for
# these peers, with the extra CMake settings given (for example
# -DTARVELO_SETUP_PUBLISHER="$local_signer_name"). Build settings, so a folder of its own;
# another run with other ports compiles only what reads them. A setting left out goes back to
# its default. Sets $program.
local_build() {
  local dir=$1 arg
  shift
  local targets=() settings=(-DTARVELO_SETUP_PUBLISHER=)
  for arg in "$@"; do
    case $arg in
      -D*) settings+=("$arg") ;;
      *) targets+=("$arg") ;;
    esac
  done
  local_configure "$dir" -DTARVELO_DOWNLOAD_SERVER="https://localhost:$download_port" \
    -DTARVELO_COLLECT_URL="http://127.0.0.1:$collect_port/collect" "${settings[@]}" || return 1
  cmake --build "$dir" --target TarveloDownloader "${targets[@]}" >"$dir/local.build.log" 2>&1 ||
    { tail -n 40 "$dir/local.build.log" >&2 && return 1; }
  program=$dir/bin/TarveloDownloader.exe
}

# local_temp: the prefix's temporary folder, where the program writes its files, as Wine
# gives it to programs: $temp_win, and $temp as a Unix path.
local_temp() {
  temp_win=$(in_prefix cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
  temp=$(WINEPREFIX=$prefix WINEDEBUG=-all winepath -u "$temp_win" 2>/dev/null)
  temp=${temp%/}
  [ -n "$temp_win" ] && [ -d "$temp" ]
}

# local_start NAME: starts a run of the program: its files in $local_dir/NAME ($run_dir), the
# window watched from before it opens (watch.txt), its debugger output (debug.txt), the fake
# setup's and product's records (setup.txt, product.txt) and the arguments the setup's last run
# took (setup-args.txt), the temporary folder emptied first.
# Sets $run_pid (the program's peer) and $watch_pid. Extra environment for the program and
# the setup it starts: the array $run_env (NAME=VALUE ...). Call local_temp first.
local_start() {
  run_dir=$local_dir/$1
  rm -rf "$run_dir" && mkdir -p "$run_dir"
  [ -n "${temp:-}" ] && [ -d "$temp" ] && find "$temp" -mindepth 1 -delete 2>/dev/null
  wc -l <"$local_dir/hits.jsonl" >"$run_dir/hits.from"
  start_stamped "$run_dir/watch.txt" "$wine_run" "$prefix" "$tools_bin/tarvelo-win-probe.exe" \
    watch "${local_window[@]}" --timeout 300000 --interval 20
  watch_pid=$peer_pid
  date +%s%3N >"$run_dir/start.ms"
  start_stamped "$run_dir/debug.txt" env "${run_env[@]}" \
    TARVELO_FAKE_SETUP_RECORD="$(windows_path "$run_dir/setup.txt")" \
    TARVELO_FAKE_SETUP_ARGS="$(windows_path "$run_dir/setup-args.txt")" \
    TARVELO_FAKE_PRODUCT_RECORD="$(windows_path "$run_dir/product.txt")" \
    "$wine_run" "$prefix" "$tools_bin/tarvelo-debug-runner.exe" --timeout 240 -- "$program"
  run_pid=$peer_pid
}

# local_finish: waits for the program (bounded by the runner's time-out) and its window's
# watch, then for its hits: until HITS of them are there, or (with none given) until no
# more have come for 3 s; at most 30 s. Sets $run_rc; the hits of the run are hits.jsonl.
local_finish() {
  local want=${1:-} i n last=-1 still=0 from
  wait_peer "$run_pid"
  run_rc=$peer_status
  date +%s%3N >"$run_dir/end.ms"
  echo "$run_rc" >"$run_dir/rc"
  # The window is gone by now, or never came: either way the watch has nothing more to see.
  for ((i = 0; i < 50; i++)); do
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_peer "$watch_pid"
  from=$(cat "$run_dir/hits.from")
  for ((i = 0; i < 300; i++)); do
    n=$(($(wc -l <"$local_dir/hits.jsonl") - from))
    if [ -n "$want" ]; then
      [ "$n" -ge "$want" ] && break
    else
      if [ "$n" -eq "$last" ]; then
        still=$((still + 1))
        [ "$still" -ge 30 ] && break
      else
        still=0
        last=$n
      fi
    fi
    sleep 0.1
  done
  local_run_hits >"$run_dir/hits.jsonl"
  local_hits <"$run_dir/hits.jsonl" >"$run_dir/hits.txt"
  local_states <"$run_dir/watch.txt" >"$run_dir/states.txt"
}

# local_run_hits: the collector's lines of the run in $run_dir so far.
local_run_hits() { tail -n +"$(($(cat "$run_dir/hits.from") + 1))" "$local_dir/hits.jsonl"; }
# local_run_sent ACTION: the run in $run_dir has sent a hit with that text in it.
local_run_sent() { local_run_hits | grep -q -- "$1"; }

# local_hits: the collector's JSON lines as MS<TAB>CATEGORY<TAB>ACTION<TAB>LABEL, MS being
# the wall-clock time at which each was answered.
local_hits() {
  local time rest
  jq -r '(.params | map({key: .[0], value: .[1]}) | from_entries) as $p
         | [.time, $p.ec, $p.ea, ($p.el // "")] | @tsv' |
    while IFS=$'\t' read -r time rest; do
      printf '%s\t%s\n' "$(date -d "$time" +%s%3N)" "$rest"
    done
}

# local_states: the probe's stamped watch lines as MS<TAB>WHAT<TAB>TEXT, WHAT being
#   state    Waiting, Working, Ready or Closed (the window's states by what it shows)
#   caption  the window's caption, at first and on each change
#   button   the caption of "Start Now" on each change while it shows
#   bar      the bar's position on each change while it shows
# Waiting: the window shows and neither bar nor "Start Now" has yet; Working: the bar shows;
# Ready: "Start Now" shows; Closed: the window is gone.
local_states() {
  awk '
    function field(name,   r) {
      if (!match(line, " " name "=\"([^\"\\\\]|\\\\.)*\"")) return ""
      return substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4)
    }
    function number(name) {
      if (!match(line, " " name "=-?[0-9]+")) return ""
      return substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 2)
    }
    function out(what, text) { printf "%s\t%s\t%s\n", ms, what, text }
    {
      ms = $1
      line = substr($0, length($1) + 2)
      sub(/^t=[0-9]+/, "", line)
      if (line ~ /^ gone /) { gone = 1 }
      else if (line ~ /^ window /) {
        # A window on its way out answers with no caption, which the program never sets.
        text = field("text")
        if (text != "" && (text != caption || !seen)) { out("caption", text); caption = text }
        seen = 1; shown = number("visible")
      } else if (line ~ /^ control /) {
        match(line, / hwnd=[^ ]+/); h = substr(line, RSTART + 6, RLENGTH - 6)
        cls = field("class"); text = field("text"); vis[h] = number("visible")
        if (cls == "msctls_progress32") {
          bar = h; p = number("pos")
          if (vis[h] == 1 && p != lastpos) { out("bar", p); lastpos = p }
        } else if (text ~ /^Start Now/) {
          lanch = h
          if (vis[h] == 1 && text != lastbutton) { out("button", text); lastbutton = text }
        }
      }
      # Waiting comes only first: between the hide of the bar and the show of "Start Now" a
      # snapshot may see neither.
      state = ""
      if (gone) state = "Closed"
      else if (lanch != "" && vis[lanch] == 1) state = "Ready"
      else if (bar != "" && vis[bar] == 1) state = "Working"
      else if (shown == 1 && last == "") state = "Waiting"
      if (state != "" && state != last) { out("state", state); last = state }
    }'
}

# local_state_ms STATE: when the run in $run_dir first showed STATE (empty when it never did).
local_state_ms() {
  awk -F'\t' -v s="$1" '$2 == "state" && $3 == s { print $1; exit }' "$run_dir/states.txt"
}

# local_timeline NAME: the readable timeline of a finished run, times from its start.
local_timeline() {
  local dir=$local_dir/$1 start
  start=$(cat "$dir/start.ms")
  {
    printf '%s\t0\trun\tTarveloDownloader.exe started under Wine (through the debug runner)\n' \
      "$start"
    awk -F'\t' 'BEGIN { last_tens = -1 } {
      if ($2 == "state") text = "window state: " $3
      else if ($2 == "caption") text = "window caption \"" $3 "\""
      else if ($2 == "button") text = "button \"" $3 "\""
      else if ($2 == "bar") {
        # The bar once in each tens it reaches.
        tens = int($3 / 10)
        if (tens == last_tens) next
        last_tens = tens; text = "bar at " $3 "%"
      }
      printf "%s\t1\t%s\t%s\n", $1, $2, text
    }' "$dir/states.txt"
    awk -F'\t' '{ printf "%s\t2\thit\t%s / %s / \"%s\"\n", $1, $2, $3, $4 }' "$dir/hits.txt"
    # The hits' own lines are in the hit list already.
    awk '{
      text = $0
      sub(/^[0-9]+ [0-9]+ /, "", text)
      if (text !~ /^Http Request Host: / && text !~ /^HTTP\//) printf "%s\t3\tdebug\t%s\n", $1, text
    }' "$dir/debug.txt"
    printf '%s\t4\trun\tthe program ended, exit code %s\n' "$(cat "$dir/end.ms")" \
      "$(cat "$dir/rc")"
  } | sort -t$'\t' -k1,1n -k2,2n -s | awk -F'\t' -v start="$start" '{
    printf "  %+8.3f s  %-7s %s\n", ($1 - start) / 1000, $3, $4
  }'
  echo
  if [ -s "$dir/setup.txt" ]; then
    echo "  setup command line: $(tr -d '\r' <"$dir/setup.txt")"
    echo "  installed into:     $(tr -d '\r' <"$dir/setup.txt" | sed -n 's/.*\/DIR="\([^"]*\)".*/\1/p')"
  else
    echo "  the setup was not run"
  fi
  if [ -s "$dir/product.txt" ]; then
    echo "  product started:    $(tr -d '\r' <"$dir/product.txt")"
  else
    echo "  the product was not started"
  fi
}
