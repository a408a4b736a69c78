#!/usr/bin/env bash
# Builds OstraTray.dll and the suite stand-ins with mingw-w64 and runs them under Wine.
#   ./ostra.sh run [--seconds N] [--screenshot FILE.png]   the module in the stand-in host
#   ./ostra.sh send <command> [arguments]                  to the running module and host, from another terminal
#   ./ostra.sh test [ctest arguments]                      every test under ctest
#   ./ostra.sh help                                        this text
# Installs what is missing (Debian packages), keeps one Wine prefix and one build per checkout.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${OSTRA_BUILD_DIR:-$ROOT/build}
CMAKE_BUILD=$BUILD/cmake
PREFIX=$BUILD/wineprefix
WINE_DIR=/usr/lib/wine
WINE=$WINE_DIR/wine64
WINESERVER=$WINE_DIR/wineserver
JOBS=$(nproc 2>/dev/null || echo 4)

say() { printf 'ostra: %s\n' "$*" >&2; }
die() { printf 'ostra: error: %s\n' "$*" >&2; exit 1; }

usage() { sed -n '2,7p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

# Wine's system processes outlive whatever starts them: none of them may keep the build lock (descriptor 9).
# What runs in the background is started directly, so that its pid is the program's own.
wine() { "$WINE" "$@" 9>&-; }
wineserver() { "$WINESERVER" "$@" 9>&-; }

# --- packages ---------------------------------------------------------------
# command-or-file -> Debian package
PACKAGES=(
  "x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix"
  "$WINE:wine64"
  "Xvfb:xvfb"
  "cmake:cmake"
  "/usr/src/googletest/CMakeLists.txt:googletest"
)

have() { case "$1" in /*) [ -e "$1" ] ;; *) command -v "$1" >/dev/null 2>&1 ;; esac; }

ensure_packages() {
  local missing=() entry
  for entry in "${PACKAGES[@]}"; do
    have "${entry%%:*}" || missing+=("${entry##*:}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || die "packages missing (${missing[*]}) and not root; install them or run as root"
    sudo=(sudo)
  fi
  command -v apt-get >/dev/null 2>&1 || die "apt-get not found; install these packages by hand: ${missing[*]}"
  local log=$BUILD/apt.log
  mkdir -p "$BUILD"
  if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >"$log" 2>&1; then
    tail -n 20 "$log" >&2; die "apt-get update failed (log: $log)"
  fi
  local pkg
  for pkg in "${missing[@]}"; do
    if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$pkg" >>"$log" 2>&1; then
      tail -n 20 "$log" >&2; die "package '$pkg' could not be installed (log: $log)"
    fi
  done
  for entry in "${PACKAGES[@]}"; do
    have "${entry%%:*}" || die "package '${entry##*:}' installed but '${entry%%:*}' is still missing"
  done
}

# --- display ----------------------------------------------------------------
OWN_XVFB_PID=

stop_own_xvfb() {
  if [ -n "$OWN_XVFB_PID" ]; then
    # Wine's desktop belongs to this display: end the prefix's processes before the display goes.
    WINEPREFIX=$PREFIX wineserver -k >/dev/null 2>&1 || true
    kill "$OWN_XVFB_PID" >/dev/null 2>&1 || true
    wait "$OWN_XVFB_PID" 2>/dev/null || true
    OWN_XVFB_PID=
  fi
}

ensure_display() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  # Every Wine process of a prefix must share one display: end what still runs on an earlier one.
  [ -d "$PREFIX" ] && WINEPREFIX=$PREFIX wineserver -k >/dev/null 2>&1 || true
  # Xvfb picks a free display number itself: absent lock and socket files do not prove one free, since an X
  # server in another mount namespace still holds the number's abstract socket.
  local numfile=$BUILD/xvfb.display n=
  rm -f "$numfile"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numfile" >"$BUILD/xvfb.log" 2>&1 9>&- &
  OWN_XVFB_PID=$!
  local i
  for i in $(seq 1 100); do
    # Written once the server accepts connections.
    n=$(head -n 1 "$numfile" 2>/dev/null) && [[ "$n" =~ ^[0-9]+$ ]] && break
    n=
    kill -0 "$OWN_XVFB_PID" 2>/dev/null || { tail -n 5 "$BUILD/xvfb.log" >&2; die "Xvfb did not start (log: $BUILD/xvfb.log)"; }
    sleep 0.1
  done
  [ -n "$n" ] || die "Xvfb opened no display in 10 s (log: $BUILD/xvfb.log)"
  export DISPLAY=":$n"
}

# --- wine prefix --------------------------------------------------------------
wine_env() {
  export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="winedbg.exe=d;winebrowser.exe=d;mscoree=d;mshtml=d"
}

ensure_prefix() {
  wine_env
  [ -f "$PREFIX/.ostra-ready" ] && return 0
  say "creating the Wine prefix in $PREFIX"
  rm -rf "$PREFIX"
  mkdir -p "$PREFIX"
  if ! wine wineboot -i >"$BUILD/wineboot.log" 2>&1; then
    tail -n 20 "$BUILD/wineboot.log" >&2; die "Wine did not start (wineboot failed, log: $BUILD/wineboot.log)"
  fi
  # A virtual desktop with a taskbar: the notification area exists, NIM_DELETE is fast and exit codes pass through.
  local reg=$BUILD/desktop.reg
  printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n"Desktop"="shell"\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"shell"="1024x768"\r\n' >"$reg"
  wine regedit /S "$(to_winpath "$reg")" >>"$BUILD/wineboot.log" 2>&1 || die "Wine could not import the desktop settings"
  wineserver -w
  grep -q '"Desktop"="shell"' "$PREFIX/user.reg" 2>/dev/null || die "Wine did not keep the desktop settings (log: $BUILD/wineboot.log)"
  touch "$PREFIX/.ostra-ready"
}

to_winpath() { printf 'Z:%s' "$(readlink -f "$1" | tr / '\\')"; }

# --- build --------------------------------------------------------------------
build() {
  mkdir -p "$CMAKE_BUILD"
  if [ ! -f "$CMAKE_BUILD/CMakeCache.txt" ]; then
    say "configuring"
    cmake -S "$ROOT" -B "$CMAKE_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
      -DOSTRA_WINE="$WINE" -DOSTRA_WINEPREFIX="$PREFIX" >"$BUILD/configure.log" 2>&1 \
      || { tail -n 30 "$BUILD/configure.log" >&2; rm -f "$CMAKE_BUILD/CMakeCache.txt"; die "configuring failed (log: $BUILD/configure.log)"; }
  fi
  say "building"
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$CMAKE_BUILD" -j "$JOBS" "${targets[@]}" >"$BUILD/build.log" 2>&1 \
    || { grep -E 'error|Error' "$BUILD/build.log" | head -n 30 >&2; die "build failed (log: $BUILD/build.log)"; }
}

# --- Wine for the tests -------------------------------------------------------
# Wine 8's server crashed under many tests at once while a test read the system's handle table (see
# tests/support/ProcessCounts.h): 6 times in 8 runs of five passes of the suite with 8 tests at once, once in 18
# with 4. Without that read, 8 runs with 8 and 8 with 15 passed with no crash; a pass takes no longer with 8.
TEST_JOBS=$((JOBS < 8 ? JOBS : 8))
SERVER_PID=
KEEPALIVE_PID=

# Alive and still the server: a pid can be reused once its process is gone.
server_up() {
  local stat
  [ -n "$SERVER_PID" ] && stat=$(cat "/proc/$SERVER_PID/stat" 2>/dev/null) || return 1
  case $stat in *"(wineserver"*") "[RSDT]*) return 0 ;; *) return 1 ;; esac
}

# The Wine processes of this prefix: a dead server can no longer end its clients itself. Looked up by thread,
# since a client whose main thread left on losing the server lives on in its other threads.
prefix_processes() {
  local pid
  for pid in $(find /proc/[0-9]*/task/*/exe -maxdepth 0 -lname "$WINE_DIR/*" 2>/dev/null | cut -d/ -f3 | sort -u); do
    grep -qzxF "WINEPREFIX=$PREFIX" /proc/"$pid"/task/*/environ 2>/dev/null && printf '%s\n' "$pid"
  done
  return 0
}

end_prefix_processes() {
  { server_up && wineserver -k >/dev/null 2>&1; } || true
  local pids
  pids=$(prefix_processes)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

# What the tests start from, taken while no server runs: the registry and the device entries. A retry after the
# server's death starts from it again, not from what the tests it cut short left behind.
PREFIX_KEPT=$BUILD/prefix-before-tests
keep_prefix_state() {
  rm -rf "$PREFIX_KEPT"
  mkdir -p "$PREFIX_KEPT"
  cp -p "$PREFIX"/*.reg "$PREFIX_KEPT"/
  ls -A "$PREFIX/dosdevices" >"$PREFIX_KEPT/dosdevices"
}
restore_prefix_state() {
  cp -p "$PREFIX_KEPT"/*.reg "$PREFIX"/
  local entry
  # Wine's own entries are links; a plain file there is a device name a stand-in published.
  for entry in "$PREFIX"/dosdevices/*; do
    [ -f "$entry" ] && [ ! -L "$entry" ] && ! grep -qxF "${entry##*/}" "$PREFIX_KEPT/dosdevices" && rm -f "$entry"
  done
  return 0
}

# A fresh server with Wine's services and a keep-alive window; "keep" first keeps the prefix's state, "restore"
# brings the kept state back. The server runs in the foreground as this script's child, so that its death and
# the signal behind it are known at once.
start_test_wine() {
  stop_keepalive
  end_prefix_processes
  [ -z "$SERVER_PID" ] || wait "$SERVER_PID" 2>/dev/null || true
  # The server that -k asked to end writes the registry as it goes.
  wineserver -w >/dev/null 2>&1 || true
  case $1 in
    keep) keep_prefix_state ;;
    restore) restore_prefix_state ;;
  esac
  "$WINESERVER" -f >"$BUILD/wineserver.log" 2>&1 </dev/null 9>&- &
  SERVER_PID=$! SERVER_TOLD=
  # Clients may come once the server holds the prefix's lock; before that, they would start a server of their own.
  local i
  for i in $(seq 1 100); do
    grep -q "POSIX *ADVISORY *WRITE *$SERVER_PID " /proc/locks && break
    server_up || die "Wine's server did not start (log: $BUILD/wineserver.log)"
    sleep 0.05
  done
  start_keepalive
}

# Wine's system processes and its desktop inherit the standard handles of whichever process starts them. Started
# by a test, they would hold that test's output pipe open and ctest would wait for it forever: start them here.
start_wine_services() {
  wine wineboot >/dev/null 2>&1 </dev/null || die "Wine did not start (wineboot failed)"
}
start_keepalive() {
  start_wine_services
  "$WINE" "$CMAKE_BUILD/bin/OstraKeepAlive.exe" >/dev/null 2>&1 </dev/null 9>&- &
  KEEPALIVE_PID=$!
  wine "$CMAKE_BUILD/bin/OstraKeepAlive.exe" --wait-ready >/dev/null 2>&1 </dev/null \
    || die "Wine's desktop did not come up for the tests"
}
stop_keepalive() {
  if [ -n "$KEEPALIVE_PID" ]; then
    # Asked without a server, the stop would start a new one.
    { server_up && wine "$CMAKE_BUILD/bin/OstraKeepAlive.exe" --stop >/dev/null 2>&1; } || kill "$KEEPALIVE_PID" 2>/dev/null || true
    wait "$KEEPALIVE_PID" 2>/dev/null || true
    KEEPALIVE_PID=
  fi
}
stop_test_wine() {
  stop_keepalive
  if [ -n "$SERVER_PID" ]; then
    # With the keep-alive gone the server ends by itself; whatever it leaves does not outlive the script.
    local i
    for i in $(seq 1 50); do server_up || break; sleep 0.1; done
    end_prefix_processes
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}

# Says once how the server ended, from its exit status.
SERVER_TOLD=
tell_server_end() {
  [ -z "$SERVER_TOLD" ] || return 0
  SERVER_TOLD=1
  local rc=0 how
  wait "$SERVER_PID" 2>/dev/null || rc=$?
  if [ "$rc" -gt 128 ]; then
    how="was killed by signal $(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
  else
    how="exited with code $rc"
  fi
  # Its own last words, as "wineserver crashed, please enable coredumps ..." on a segmentation fault.
  local words
  words=$(tail -n 1 "$BUILD/wineserver.log" 2>/dev/null)
  say "Wine's server (pid $SERVER_PID) $how${words:+ (\"$words\")} $1"
}

# The tests that ctest $1 runs at this moment, by the names wine-run.sh is given.
running_tests() {
  local w
  for w in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    tr '\0' '\n' <"/proc/$w/environ" 2>/dev/null | sed -n 's/^OSTRA_TEST_NAME=//p'
  done
  return 0
}

# Runs ctest in the build folder $1 with the remaining arguments while watching the server. Once the server is
# gone, every Wine process of the prefix is ended, so that nothing waits for its time-out; the tests it cut short
# name themselves in $LOST_FILE (see wine-run.sh). Sets CTEST_RC.
LOST_FILE=
run_ctest_watched() {
  local dir=$1; shift
  LOST_FILE=$dir/Testing/server-lost.txt
  mkdir -p "$dir/Testing"
  : >"$LOST_FILE"
  (cd "$dir" && OSTRA_WINESERVER_PID=$SERVER_PID OSTRA_SERVER_LOST=$LOST_FILE exec ctest "$@") 9>&- &
  local ctest_pid=$!
  while kill -0 "$ctest_pid" 2>/dev/null; do
    if ! server_up; then
      tell_server_end "during the tests; ending the prefix's Wine processes"
      # Whatever runs now is cut short, even a test that ctest's time-out ends before it can say so itself.
      running_tests "$ctest_pid" >>"$LOST_FILE"
      end_prefix_processes
    fi
    sleep 0.5
  done
  CTEST_RC=0
  wait "$ctest_pid" || CTEST_RC=$?
}

cleanup() { stop_test_wine; stop_own_xvfb; }

# --- commands -----------------------------------------------------------------
cmd_run() {
  local seconds= shot= args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --seconds) [ $# -ge 2 ] || die "--seconds needs a number"; seconds=$2; shift 2 ;;
      --screenshot) [ $# -ge 2 ] || die "--screenshot needs a file"; shot=$2; shift 2 ;;
      *) die "unknown option for run: $1" ;;
    esac
  done
  [ -z "$seconds" ] || [[ "$seconds" =~ ^[0-9]+$ ]] || die "--seconds needs a whole number"
  build OstraHost OstraTray stand_in_layout
  [ -n "$seconds" ] && args+=(--seconds "$seconds")
  local png=
  if [ -n "$shot" ]; then
    png=$BUILD/screenshot.png
    rm -f "$png"
    args+=(--screenshot "$(to_winpath "$BUILD")\\screenshot.png")
  fi
  local layout=$CMAKE_BUILD/layout
  record_run_display
  say "starting OstraHost.exe under Wine (display $DISPLAY)"
  local rc=0
  "$WINE" "$layout/Ostra/OstraHost.exe" "${args[@]}" 9>&- &
  HOST_PID=$!
  local interrupted=0
  trap 'interrupted=1; say "stopping"; wine "$layout/Ostra/OstraHost.exe" --stop >/dev/null 2>&1 || true' INT TERM
  while :; do
    wait "$HOST_PID" && rc=0 || rc=$?
    # A trapped signal interrupts wait; the host is still running then.
    kill -0 "$HOST_PID" 2>/dev/null || break
  done
  trap - INT TERM
  forget_run_display
  if [ -n "$shot" ]; then
    [ -s "$png" ] || die "the host took no screenshot"
    mv -f "$png" "$shot" || die "could not move the screenshot to $shot"
    say "screenshot: $shot"
  fi
  # Ctrl-C reaches Wine's own process as well, which then reports 130 however cleanly the host stopped.
  [ "$interrupted" -eq 1 ] && [ "$rc" -eq 130 ] && rc=0
  [ "$rc" -eq 0 ] || die "OstraHost.exe exited with code $rc"
}

# The names of the tests that the last ctest run in $1 failed.
failed_tests() { sed -n 's/^[0-9]*://p' "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | sort -u; }

# The tests one build folder holds. When Wine's server dies under them, the tests it cut short run once more on
# a fresh server; a test that failed while the server was up is never run again.
run_tests_in() {
  local dir=$1; shift
  local args=(--output-on-failure --no-tests=error -j "$TEST_JOBS" "$@")
  start_test_wine keep
  run_ctest_watched "$dir" "${args[@]}"
  local first_rc=$CTEST_RC failed= lost
  [ "$first_rc" -eq 0 ] || failed=$(failed_tests "$dir")
  server_up || tell_server_end "at the end of the tests"
  lost=$(sort -u "$LOST_FILE")
  if [ -z "$lost" ]; then
    stop_test_wine
    return "$first_rc"
  fi
  local genuine
  genuine=$(comm -23 <(printf '%s\n' "$failed" | sed '/^$/d') <(printf '%s\n' "$lost"))
  say "tests cut short by Wine's server, run once more on a fresh one: $(echo $lost)"
  start_test_wine restore
  # The last -R wins, and it selects only tests that the first run selected.
  run_ctest_watched "$dir" "${args[@]}" -R "^($(printf '%s\n' "$lost" | paste -sd '|' -))\$"
  if ! server_up || [ -s "$LOST_FILE" ]; then
    stop_test_wine
    die "Wine's server died again; the tests it cut short did not run to their end"
  fi
  stop_test_wine
  [ -z "$genuine" ] || say "failed while Wine's server was up (not run again): $(echo $genuine)"
  [ "$CTEST_RC" -eq 0 ] || return "$CTEST_RC"
  [ -z "$genuine" ] || return "$first_rc"
  return 0
}

# --- standard-library assertions -----------------------------------------------
# A second build with the standard library's own checks (bounds, null and precondition assertions), whose tests run
# after the normal ones in the same prefix. OSTRA_STDLIB_ASSERTIONS=0 leaves it out while iterating.
ASSERT_BUILD=$BUILD/cmake-assert
test_with_assertions() {
  [ "${OSTRA_STDLIB_ASSERTIONS:-1}" = 0 ] && return 0
  if [ ! -f "$ASSERT_BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$ASSERT_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRA_STDLIB_ASSERTIONS=ON \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
      -DOSTRA_WINE="$WINE" -DOSTRA_WINEPREFIX="$PREFIX" >"$BUILD/configure-assert.log" 2>&1 \
      || { tail -n 30 "$BUILD/configure-assert.log" >&2; rm -f "$ASSERT_BUILD/CMakeCache.txt"; say "configuring failed (log: $BUILD/configure-assert.log)"; return 1; }
  fi
  say "building and testing with the standard library's assertions"
  cmake --build "$ASSERT_BUILD" -j "$JOBS" >"$BUILD/build-assert.log" 2>&1 \
    || { grep -E 'error|Error' "$BUILD/build-assert.log" | head -n 30 >&2; say "build failed (log: $BUILD/build-assert.log)"; return 1; }
  run_tests_in "$ASSERT_BUILD" "$@"
}

cmd_test() {
  build
  local rc=0
  run_tests_in "$CMAKE_BUILD" "$@" || rc=$?
  [ "$rc" -eq 0 ] && { test_with_assertions "$@" || rc=$?; }
  [ "$rc" -eq 0 ] || die "tests failed (ctest exit code $rc)"
  say "all tests passed"
}

# --- send ---------------------------------------------------------------------
# `send` runs beside a `run` that holds the build lock: it builds nothing and takes no lock. Every Wine process of
# the prefix must share one display, so `run` leaves its display where `send` finds it.
RUN_DISPLAY_FILE=$BUILD/run.display
record_run_display() { printf '%s\n' "$DISPLAY" >"$RUN_DISPLAY_FILE"; }
forget_run_display() { rm -f "$RUN_DISPLAY_FILE"; }

cmd_send() {
  [ $# -ge 1 ] || die "send needs a command: ./ostra.sh send help (while ./ostra.sh run is going)"
  local sender=$CMAKE_BUILD/layout/Ostra/OstraSend.exe
  [ -f "$sender" ] || die "no $sender: build it with ./ostra.sh run"
  [ -f "$RUN_DISPLAY_FILE" ] || die "no ./ostra.sh run is going (start it in another terminal)"
  DISPLAY=$(cat "$RUN_DISPLAY_FILE")
  export DISPLAY
  wine_env
  local rc=0
  wine "$sender" "$@" </dev/null || rc=$?
  # Wine hands on the low byte of the Windows exit code, which is the result the sender printed.
  return "$rc"
}

main() {
  case "${1:-}" in
    send) shift; cmd_send "$@"; exit $? ;;
    run|test) ;;
    -h|--help|help) usage; exit 0 ;;
    "") usage >&2; exit 2 ;;
    *) say "unknown command: $1"; usage >&2; exit 2 ;;
  esac
  local cmd=$1; shift
  mkdir -p "$BUILD"
  exec 9>"$BUILD/.lock"
  flock -n 9 || { say "waiting for another ostra.sh on $BUILD"; flock 9; } || die "could not lock $BUILD"
  trap cleanup EXIT
  ensure_packages
  ensure_display
  ensure_prefix
  "cmd_$cmd" "$@"
}

main "$@"
