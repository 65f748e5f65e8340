#!/bin/bash
set -e
# The agent exits right after starting this script.
sleep 2

# The arguments may hold a publication's password: nothing written here is for
# other users to read.
umask 077
LOG_FILE="{LOG_FILE}"
log() {
    echo "[$(date '+%Y-%m-%d %H:%M:%S')] $1" >> "$LOG_FILE"
}

log "==============================================="
log "Quorvex Client Update Script"
log "==============================================="
log "Script: $0"
log "PID: $$"
log "User: $(whoami)"
log "Working directory: $(pwd)"

NEW_EXE="{NEW_EXE}"
CURRENT_EXE="{CURRENT_EXE}"
ARGS=({ARGS})
RESTART="{RESTART}"
TMP_EXE="$CURRENT_EXE.update.$$"
log "New executable: $NEW_EXE"
log "Current executable: $CURRENT_EXE"
log "Arguments: ${ARGS[*]}"
log "Starting client update process..."

# Whatever fails from here on, the machine is not left without its agent: the
# version in place is started again with the same arguments.
on_exit() {
    local status=$?
    [ "$status" -eq 0 ] && return
    rm -f "$TMP_EXE" || true
    log "ERROR: Update failed with status $status" || true
    if [ "$RESTART" = 1 ]; then
        log "Starting the previous version again: $CURRENT_EXE ${ARGS[*]}" || true
        exec "$CURRENT_EXE" "${ARGS[@]}"
    fi
}
trap on_exit EXIT

log "Waiting for current process to exit..."
sleep 2

log "Replacing executable..."
# Copied beside the old one and renamed over it, so that a failed copy never
# leaves a half-written executable in its place.
if ! cp -f "$NEW_EXE" "$TMP_EXE" >> "$LOG_FILE" 2>&1; then
    log "ERROR: Failed to replace executable"
    exit 1
fi
log "Setting executable permissions..."
chmod 755 "$TMP_EXE" >> "$LOG_FILE" 2>&1
mv -f "$TMP_EXE" "$CURRENT_EXE" >> "$LOG_FILE" 2>&1
log "Executable replaced successfully"

log "Script kept at: $0"
log "Log file: $LOG_FILE"
if [ "$RESTART" != 1 ]; then
    log "Update completed"
    exit 0
fi
log "Starting new version with args: ${ARGS[*]}"
exec "$CURRENT_EXE" "${ARGS[@]}"
log "ERROR: exec failed - this should not happen"
