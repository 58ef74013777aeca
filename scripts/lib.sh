# Shared by scripts/run and scripts/test.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '\n== %s\n' "$*"; }

# The packages of scripts/packages.txt that dpkg does not have installed.
missing_packages() {
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qx 'install ok installed' ||
      echo "$pkg"
  done <"$ROOT/scripts/packages.txt"
}

# Installs the missing packages; apt is not touched when nothing is missing.
ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages)
  ((${#missing[@]} == 0)) && return 0
  say "Installing ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# poll SECONDS COMMAND...: runs COMMAND until it succeeds; fails after SECONDS.
poll() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# Private runtime directory: the toolkit warns without one.
runtime_dir() {
  local dir="${TMPDIR:-/tmp}/pipeabort-runtime-$EUID"
  mkdir -p -m 700 "$dir"
  echo "$dir"
}

# start_virtual_screen DIR: an Xvfb on a display number it picks itself, with
# openbox managing it; exports DISPLAY and sets XVFB_PID and WM_PID.
start_virtual_screen() {
  local dir=$1
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  XVFB_PID=$!
  # Xvfb writes the number once the server accepts clients.
  if ! poll 30 grep -q '^[0-9]' "$dir/display"; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n 1 "$dir/display")"
  # openbox keeps its files under these: a private set avoids races with others.
  XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config" \
    openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  WM_PID=$!
  if ! poll 30 wm_running; then
    echo "openbox did not start:" >&2
    cat "$dir/openbox.log" >&2
    return 1
  fi
}

wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
