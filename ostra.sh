#!/usr/bin/env bash
# Builds OstraTray.dll and the suite stand-ins with mingw-w64 and runs them under Wine.
#   ./ostra.sh run [--seconds N] [--screenshot FILE]   the module in the stand-in host
#   ./ostra.sh send <command> [arguments]              to the running module and host, from another terminal
#   ./ostra.sh test [ctest arguments]                  every test under ctest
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

usage() {
  sed -n '2,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
}

# --- packages ---------------------------------------------------------------
# command-or-file -> Debian package
PACKAGES=(
  "x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix"
  "$WINE:wine64"
  "Xvfb:xvfb"
  "cmake:cmake"
  "/usr/src/googletest/CMakeLists.txt:googletest"
  "convert:imagemagick"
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
    WINEPREFIX=$PREFIX "$WINESERVER" -k >/dev/null 2>&1 || true
    kill "$OWN_XVFB_PID" >/dev/null 2>&1 || true
    wait "$OWN_XVFB_PID" 2>/dev/null || true
    OWN_XVFB_PID=
  fi
}

ensure_display() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  # Every Wine process of a prefix must share one display: end what still runs on an earlier one.
  [ -d "$PREFIX" ] && WINEPREFIX=$PREFIX "$WINESERVER" -k >/dev/null 2>&1 || true
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$BUILD/xvfb.log" 2>&1 &
  OWN_XVFB_PID=$!
  local i
  for i in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$OWN_XVFB_PID" 2>/dev/null || die "Xvfb did not start (log: $BUILD/xvfb.log)"
    sleep 0.1
  done
  [ -e "/tmp/.X11-unix/X$n" ] || die "Xvfb did not open display :$n"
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
  if ! "$WINE" wineboot -i >"$BUILD/wineboot.log" 2>&1; then
    tail -n 20 "$BUILD/wineboot.log" >&2; die "Wine did not start (wineboot failed, log: $BUILD/wineboot.log)"
  fi
  # A virtual desktop with a taskbar: the notification area exists, NIM_DELETE is fast and exit codes pass through.
  local reg=$BUILD/desktop.reg
  printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n"Desktop"="shell"\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"shell"="1024x768"\r\n' >"$reg"
  "$WINE" regedit /S "$(to_winpath "$reg")" >>"$BUILD/wineboot.log" 2>&1 || die "Wine could not import the desktop settings"
  "$WINESERVER" -w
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

# --- keep-alive ---------------------------------------------------------------
KEEPALIVE_PID=
# Wine's system processes and its desktop inherit the standard handles of whichever process starts them. Started
# by a test, they would hold that test's output pipe open and ctest would wait for it forever: start them here.
start_wine_services() {
  "$WINE" wineboot >/dev/null 2>&1 </dev/null || die "Wine did not start (wineboot failed)"
}
start_keepalive() {
  start_wine_services
  "$WINE" "$CMAKE_BUILD/bin/OstraKeepAlive.exe" >/dev/null 2>&1 </dev/null &
  KEEPALIVE_PID=$!
  "$WINE" "$CMAKE_BUILD/bin/OstraKeepAlive.exe" --wait-ready >/dev/null 2>&1 </dev/null \
    || die "Wine's desktop did not come up for the tests"
}
stop_keepalive() {
  if [ -n "$KEEPALIVE_PID" ]; then
    "$WINE" "$CMAKE_BUILD/bin/OstraKeepAlive.exe" --stop >/dev/null 2>&1 || kill "$KEEPALIVE_PID" 2>/dev/null || true
    wait "$KEEPALIVE_PID" 2>/dev/null || true
    KEEPALIVE_PID=
  fi
}

cleanup() { stop_keepalive; stop_own_xvfb; }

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
  local bmp=
  if [ -n "$shot" ]; then
    bmp=$BUILD/screenshot.bmp
    rm -f "$bmp"
    args+=(--screenshot "$(to_winpath "$BUILD")\\screenshot.bmp")
  fi
  local layout=$CMAKE_BUILD/layout
  record_run_display
  say "starting OstraHost.exe under Wine (display $DISPLAY)"
  local rc=0
  "$WINE" "$layout/Ostra/OstraHost.exe" "${args[@]}" &
  HOST_PID=$!
  local interrupted=0
  trap 'interrupted=1; say "stopping"; "$WINE" "$layout/Ostra/OstraHost.exe" --stop >/dev/null 2>&1 || true' INT TERM
  while :; do
    wait "$HOST_PID" && rc=0 || rc=$?
    # A trapped signal interrupts wait; the host is still running then.
    kill -0 "$HOST_PID" 2>/dev/null || break
  done
  trap - INT TERM
  forget_run_display
  if [ -n "$shot" ]; then
    [ -f "$bmp" ] || die "the host took no screenshot"
    convert "$bmp" "$shot" || die "could not convert the screenshot to $shot"
    say "screenshot: $shot"
  fi
  # Ctrl-C reaches Wine's own process as well, which then reports 130 however cleanly the host stopped.
  [ "$interrupted" -eq 1 ] && [ "$rc" -eq 130 ] && rc=0
  [ "$rc" -eq 0 ] || die "OstraHost.exe exited with code $rc"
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
  (cd "$ASSERT_BUILD" && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 300 "$@")
}

cmd_test() {
  build
  start_keepalive
  local rc=0
  (cd "$CMAKE_BUILD" && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 300 "$@") || rc=$?
  [ "$rc" -eq 0 ] && { test_with_assertions "$@" || rc=$?; }
  stop_keepalive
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
  "$WINE" "$sender" "$@" </dev/null || rc=$?
  # Wine hands on the low byte of the Windows exit code, which is the result the sender printed.
  return "$rc"
}

main() {
  [ $# -ge 1 ] || usage
  local cmd=$1; shift
  case "$cmd" in
    send) cmd_send "$@"; exit $? ;;
    run|test) ;;
    -h|--help|help) usage ;;
    *) usage ;;
  esac
  mkdir -p "$BUILD"
  exec 9>"$BUILD/.lock"
  flock 9 || die "could not lock $BUILD"
  trap cleanup EXIT
  ensure_packages
  ensure_display
  ensure_prefix
  "cmd_$cmd" "$@"
}

main "$@"
