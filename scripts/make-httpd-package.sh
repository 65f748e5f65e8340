#!/usr/bin/env bash
# Builds a stand-in for the web-server package that the network's server offers as
# download/httpd-2.4.68-linux.zip, from Debian's apache2, for the tests, the demo and
# the benchmarks:
#
#   scripts/make-httpd-package.sh OUT.zip
#
# Layout, below one top folder (the agent unpacks without it): bin/httpd, lib/ (the
# server's own libraries), modules/mod_<name>.so for every module the agent's
# templates load, logs/, conf/mime.types, run/. Files are copied dereferenced and
# every directory comes before its files.
#
# Debian's apache2 differs from the network's build in two ways that bin/httpd, a
# small wrapper, makes up for without touching the agent's configuration: it has
# log_config and unixd built in and refuses to load them again, and it loads no
# MPM unless told. The wrapper runs a copy of the configuration (kept in run/)
# without those two LoadModule lines, with an MPM and run/ as the runtime
# directory, exec'ing the real server so that the process id stays the same.
#
# The MPM is event, the default of a stock 2.4 build on Linux: under -X it still
# serves connections from a pool of threads in its one process. Prefork under -X
# serves one connection at a time, so a client's second connection waits for the
# first one's keep-alive to run out (5 s each time).
set -euo pipefail

out=${1:?usage: make-httpd-package.sh OUT.zip}
here=$(cd "$(dirname "$0")" && pwd)
templates=$here/../resources/templates
modules_dir=/usr/lib/apache2/modules
apache=/usr/sbin/apache2
[ -x "$apache" ] || { echo "make-httpd-package: $apache is missing (Debian package apache2)" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/Apache24
mkdir -p "$top/bin" "$top/lib" "$top/modules" "$top/logs" "$top/conf" "$top/run"

cp -L "$apache" "$top/bin/apache2"
cp -L /etc/mime.types "$top/conf/mime.types"
for lib in libapr-1.so.0 libaprutil-1.so.0; do
  path=$(ldd "$apache" | awk -v l="$lib" '$1 == l { print $3 }')
  [ -n "$path" ] || { echo "make-httpd-package: $apache does not use $lib" >&2; exit 1; }
  cp -L "$path" "$top/lib/$lib"
done

builtin=$("$apache" -l)
names=$(tr -d '\r' < <(cat "$templates"/httpd-*.conf) |
  sed -n 's|^\(\[\[IS_LINUX\]\]\)\{0,1\}LoadModule [a-z0-9_]*_module modules/mod_\([a-z0-9_]*\)\.so$|\2|p' | sort -u)
[ -n "$names" ] || { echo "make-httpd-package: no modules found in $templates" >&2; exit 1; }
for name in $names mpm_event; do
  if [ -e "$modules_dir/mod_$name.so" ]; then
    cp -L "$modules_dir/mod_$name.so" "$top/modules/mod_$name.so"
  elif ! grep -qx "  mod_$name.c" <<<"$builtin"; then
    echo "make-httpd-package: module $name is neither in $modules_dir nor built in" >&2
    exit 1
  fi
done

cat > "$top/bin/httpd" <<'EOF'
#!/bin/bash
# Stand-in web server: Debian's apache2 under the layout of the network's build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Unpacking keeps no file modes; the agent makes only this script executable.
[ -x "$root/bin/apache2" ] || chmod 0755 "$root/bin/apache2"
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "-f" ] && [ $# -ge 2 ]; then
    mkdir -p "$root/run"
    copy=$root/run/$(basename "$2")
    # Built into Debian's server, which refuses to load them again.
    grep -Ev '^LoadModule (log_config|unixd)_module ' "$2" > "$copy.tmp"
    mv -f "$copy.tmp" "$copy"
    args+=(-f "$copy")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
exec "$root/bin/apache2" -d "$root" -C "LoadModule mpm_event_module modules/mod_mpm_event.so" \
  -C "DefaultRuntimeDir $root/run" "${args[@]}"
EOF
chmod 0755 "$top/bin/httpd" "$top/bin/apache2"

/usr/bin/python3 - "$stage" "$out" <<'EOF'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
tmp = out + ".tmp"
with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
    for dirpath, dirnames, filenames in os.walk(stage):
        dirnames.sort()
        rel = os.path.relpath(dirpath, stage)
        if rel != ".":
            info = zipfile.ZipInfo(rel + "/")
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, "")
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            arc = name if rel == "." else rel + "/" + name
            z.write(path, arc)
os.replace(tmp, out)
EOF
