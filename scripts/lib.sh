# Shared by scripts/run and scripts/test.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '\n== %s\n' "$*"; }

# Installs the packages of scripts/packages.txt that are missing.
ensure_packages() {
  local missing=() pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done <"$ROOT/scripts/packages.txt"
  ((${#missing[@]} == 0)) && return 0
  say "Installing ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# A display number nobody uses.
free_display() {
  local n
  for n in $(seq 90 190); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] || { echo "$n"; return; }
  done
  echo "no free X display" >&2
  return 1
}

# Private runtime directory: the toolkit warns without one.
runtime_dir() {
  local dir="${TMPDIR:-/tmp}/pipeabort-runtime-$EUID"
  mkdir -p -m 700 "$dir"
  echo "$dir"
}
