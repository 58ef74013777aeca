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

# Private runtime directory: the toolkit warns without one.
runtime_dir() {
  local dir="${TMPDIR:-/tmp}/pipeabort-runtime-$EUID"
  mkdir -p -m 700 "$dir"
  echo "$dir"
}
