# Shared by the README commands: the Debian packages the project needs, installed on demand.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What the builds, the tests and the tools need. wine32 is the only i386 package.
PACKAGES=(
  cmake ninja-build g++ pkg-config git
  googletest zlib1g-dev locales
  g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686 libz-mingw-w64-dev
  wine wine32:i386 xvfb xauth
  clang libclang-rt-14-dev clang-format
  openssl libssl-dev microsocks tinyproxy curl nginx
  libpng-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
}

# configure_build DIR [CMAKE ARGS...]: configures once, then builds incrementally.
configure_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/build/$dir" -G Ninja "$@" >"$ROOT/build/$dir.configure.log" 2>&1 ||
    { cat "$ROOT/build/$dir.configure.log"; return 1; }
  cmake --build "$ROOT/build/$dir"
}
