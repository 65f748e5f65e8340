#!/usr/bin/env bash
# Builds the release (the agent only), makes its packages, and checks that the .deb
# installs and the installed agent runs; the package is removed again. The
# archive must hold the bare executable alone: the self-upgrade unpacks it in
# place. Needs root (dpkg -i).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${QVX_JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target qvx
rm -f build/release/qvx-*.tar.gz build/release/quorvex-*.deb
(cd build/release && cpack -G "TGZ;DEB" >/dev/null)

# The C++ runtime is linked in: a second, shared copy must not come along.
if readelf -d build/release/client/qvx | grep -q 'NEEDED.*libstdc++'; then
  echo "the release executable needs the shared libstdc++" >&2
  exit 1
fi

# Opened on first use: naming them to the loader would load them at every start.
for lib in libssl libcrypto libnettle libzip libzstd liblzma libcurl libidn2; do
  if readelf -d build/release/client/qvx | grep -q "NEEDED.*\[$lib\."; then
    echo "the release executable names $lib, which it opens when it needs it" >&2
    exit 1
  fi
done

archive=$(ls build/release/qvx-*-stable-linux-*.tar.gz)
deb=$(ls build/release/quorvex-*-stable-linux-*.deb)
echo "packages: $archive $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for lib in libcurl4 libidn2-0 libnettle8 libssl3 libzip4 libzstd1 liblzma5; do
  case "$depends" in
    *"$lib "*) ;;
    *) echo "the .deb must depend on $lib, which the agent opens when it needs it" >&2; exit 1 ;;
  esac
done
members=$(tar -tzf "$archive")
if [ "$members" != "qvx" ]; then
  echo "the archive must hold only qvx, it holds: $members" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$archive" -C "$work"
"$work/qvx" -V

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if dpkg-query -W -f='${Status}' quorvex 2>/dev/null | grep -q 'install ok installed'; then
  echo "quorvex is installed on this machine already; not touching it" >&2
  exit 1
fi
"${sudo[@]}" dpkg -i "$deb"
status=0
/usr/bin/qvx --version || status=$?
"${sudo[@]}" dpkg -r quorvex >/dev/null
exit $status
