# shellcheck shell=bash
# The Debian package's stage of scripts/test: build it, check it with
# lintian, install it, run the installed program in the session scripts/run
# performs, remove it, and check that nothing of it is left behind.
# Sourced by scripts/test after lib.sh; each function is one step.

PACKAGE_DIR="$ROOT/build/package"
UDEV_DIR="$PACKAGE_DIR/with-udev"
UDEV_IDS="1234:5678,abcd:ef01"   # made-up devices: only the rule's lines matter
PACKAGE_INSTALLING=""            # set once dpkg may have changed the machine

as_root() {
  if ((EUID == 0)); then
    "$@"
  else
    sudo "$@"
  fi
}

deb_in() { compgen -G "$1/pipeabort_*.deb" | head -n 1; }
status() { dpkg-query -W -f='${Status}' pipeabort 2>/dev/null || true; }

# check_deb DIR [VID:PID...]: the package's files are exactly an install's.
check_deb() {
  local dir=$1 deb tree
  shift
  deb=$(deb_in "$dir") || { echo "no package in $dir" >&2; return 1; }
  tree="$dir/contents"
  rm -rf "$tree"
  dpkg-deb -x "$deb" "$tree"
  python3 "$ROOT/tests/dist/check_install.py" "$tree" /usr bin \
    "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pipeabort" share share/man share/doc/pipeabort \
    lib/udev/rules.d org.pipeabort.pipeabort "$@"
}

package_default() {
  rm -f "$PACKAGE_DIR"/pipeabort_*.deb
  cpack --preset package && check_deb "$PACKAGE_DIR"
}

# The same build with devices named: the package brings their udev rule.
package_with_udev() {
  local status=0
  cmake --preset package -DPIPEABORT_UDEV_IDS="$UDEV_IDS" >/dev/null &&
    rm -rf "$UDEV_DIR" &&
    cpack --preset package -B "$UDEV_DIR" &&
    check_deb "$UDEV_DIR" 1234:5678 abcd:ef01 || status=$?
  # Whatever happened, the made-up devices leave the build a user packages from.
  cmake --preset package -DPIPEABORT_UDEV_IDS= >/dev/null || status=$?
  return $status
}

run_lintian() {
  local deb failed=0
  for deb in "$(deb_in "$PACKAGE_DIR")" "$(deb_in "$UDEV_DIR")"; do
    echo "lintian $deb"
    lintian --display-info --fail-on error,warning "$deb" || failed=1
  done
  return $failed
}

# The package under test is the one with the udev rule: it has every file.
install_package() {
  local deb depends
  deb=$(deb_in "$UDEV_DIR")
  if [[ -n "$(status)" && "$(status)" != *not-installed ]]; then
    echo "pipeabort is installed already; this step installs and removes it, so remove it first" >&2
    return 1
  fi
  # What existed before, so that removal can be checked against it.
  dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||; s| ->.*||' >"$PACKAGE_DIR/paths"
  while read -r path; do
    if [[ -e "$path" || -L "$path" ]]; then echo "$path"; fi
  done <"$PACKAGE_DIR/paths" >"$PACKAGE_DIR/paths-before"
  # The dependencies through apt (those installed stay as they are), the
  # package itself through dpkg.
  depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g')
  # shellcheck disable=SC2086  # one word per package
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends --no-upgrade $depends || return 1
  PACKAGE_INSTALLING=1
  as_root dpkg -i "$deb" &&
    [[ "$(status)" == "install ok installed" ]]
}

# The installed program, its libraries from the package's private folder,
# driven through the typical run.
run_installed() {
  local out code=0 libdir where
  libdir="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pipeabort"
  where=$(ldd /usr/bin/pipeabort | awk '$1 == "libaiousb.so.1" { print $3 }')
  if [[ "$(realpath -e "$(dirname "$where")" 2>/dev/null)" != "$(realpath "$libdir")" ]]; then
    echo "/usr/bin/pipeabort takes libaiousb.so.1 from '$where', not from $libdir" >&2
    return 1
  fi
  out="$PACKAGE_DIR/run.log"
  PIPEABORT_APP=/usr/bin/pipeabort "$ROOT/scripts/run" 2>&1 | tee "$out" || code=$?
  ((code == 0)) || { echo "the session ended with $code" >&2; return 1; }
  if [[ -f "$ROOT/pipeabort-screenshot.png" ]]; then
    mv "$ROOT/pipeabort-screenshot.png" "$PACKAGE_DIR/installed.png"
  fi
  local log expected
  expected=$(printf '%s\n' "Device found at 0." "Launching bulk read thread…" "Reading…" \
    "Read 0B." "Assuming that was an abort." "Bulk read thread done.")
  log=$(sed -n '/^== The log$/,/^== /{/^== /d;p}' "$out" | sed '/^$/d')
  if [[ "$log" != "$expected" ]]; then
    printf 'the log was:\n%s\nnot:\n%s\n' "$log" "$expected" >&2
    return 1
  fi
}

remove_package() {
  local path left=0
  as_root dpkg --purge pipeabort || return 1
  if [[ -n "$(status)" && "$(status)" != *not-installed ]]; then
    echo "dpkg still lists pipeabort: $(status)" >&2
    return 1
  fi
  while read -r path; do
    if [[ -e "$path" || -L "$path" ]] && ! grep -qxF "$path" "$PACKAGE_DIR/paths-before"; then
      echo "left behind: $path" >&2
      left=1
    fi
  done <"$PACKAGE_DIR/paths"
  return $left
}
