#!/bin/bash
set -e
PACKAGE_PATH="{PACKAGE_PATH}"
CURRENT_EXE="{CURRENT_EXE}"
CURRENT_ARGS=({CURRENT_ARGS})
# Relative paths among the arguments (--conf ./my.toml) point from there.
WORKING_DIR="{WORKING_DIR}"
RESTART="{RESTART}"

# A package that cannot be installed leaves the old version in place: it is
# started again, so the machine is not left without its agent.
on_exit() {
    local status=$?
    [ "$status" -eq 0 ] && return
    if [ "$RESTART" = 1 ]; then
        cd -- "$WORKING_DIR" || true
        exec "$CURRENT_EXE" "${CURRENT_ARGS[@]}"
    fi
}
trap on_exit EXIT

echo "Installing DEB package..."
if [ "$EUID" -ne 0 ]; then
    echo "Root privileges required for package installation"
    INSTALL=(pkexec dpkg -i "$PACKAGE_PATH")
else
    INSTALL=(dpkg -i "$PACKAGE_PATH")
fi
if ! "${INSTALL[@]}"; then
    echo "Failed to install DEB package"
    exit 1
fi
echo "DEB package installed successfully"

sleep 3
if [ "$RESTART" != 1 ]; then
    exit 0
fi
cd -- "$WORKING_DIR" || echo "Warning: cannot enter $WORKING_DIR"
exec "$CURRENT_EXE" "${CURRENT_ARGS[@]}"
