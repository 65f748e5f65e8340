#!/bin/bash
set -e
# The agent exits right after starting this script.
sleep 2

umask 077
LOG_FILE="{LOG_FILE}"
log() {
    echo "[$(date '+%Y-%m-%d %H:%M:%S')] $1" >> "$LOG_FILE"
}

log "==============================================="
log "Quorvex Service Update Script"
log "==============================================="
log "Script: $0"
log "PID: $$"
log "User: $(whoami)"
log "Working directory: $(pwd)"

NEW_EXE="{NEW_EXE}"
CURRENT_EXE="{CURRENT_EXE}"
SERVICE_ARGS=({SERVICE_ARGS})
ARGS_TEXT="{ARGS_TEXT}"
TMP_EXE="$CURRENT_EXE.update.$$"
OLD_EXE="$CURRENT_EXE.previous.$$"
log "New executable: $NEW_EXE"
log "Current executable: $CURRENT_EXE"
log "Service arguments: $ARGS_TEXT"
log "Starting service update process..."

# Whatever fails, the new version's start included, the previous version goes
# back in place and the service is started again with it, so the machine is not
# left without its agent.
on_exit() {
    local status=$?
    [ "$status" -eq 0 ] && return
    rm -f "$TMP_EXE" || true
    log "ERROR: Update failed with status $status" || true
    if [ -e "$OLD_EXE" ]; then
        if mv -f "$OLD_EXE" "$CURRENT_EXE"; then
            log "Previous version restored" || true
        else
            log "ERROR: Failed to restore the previous version from $OLD_EXE" || true
        fi
    fi
    log "Starting the service again with: $CURRENT_EXE service start" || true
    "$CURRENT_EXE" service start >> "$LOG_FILE" 2>&1 || log "ERROR: Failed to start service, you may need to start it manually" || true
}
trap on_exit EXIT

if ! "$CURRENT_EXE" service stop >> "$LOG_FILE" 2>&1; then
    log "Warning: Service stop command failed (may already be stopped)"
fi

log "Waiting for service to fully stop..."
sleep 1

log "Ensuring all service processes are stopped..."
if ! pkill -f 'qvx.*--run-as-service' >> "$LOG_FILE" 2>&1; then
    log "No running service processes found"
fi
sleep 1

log "Replacing executable..."
# Copied beside the old one and renamed over it, so that a failed copy never
# leaves a half-written executable in its place.
if ! cp -f "$NEW_EXE" "$TMP_EXE" >> "$LOG_FILE" 2>&1; then
    log "ERROR: Failed to replace executable"
    exit 1
fi
log "Setting executable permissions..."
chmod 755 "$TMP_EXE" >> "$LOG_FILE" 2>&1
# The previous version is kept until the new one has started.
if [ -e "$CURRENT_EXE" ]; then
    ln -f "$CURRENT_EXE" "$OLD_EXE" 2>/dev/null || cp -pf "$CURRENT_EXE" "$OLD_EXE" >> "$LOG_FILE" 2>&1
fi
mv -f "$TMP_EXE" "$CURRENT_EXE" >> "$LOG_FILE" 2>&1
log "Executable replaced successfully"

log "Starting Quorvex service with new executable and config..."
log "Starting service with command: $CURRENT_EXE service start"
log "Script kept at: $0"
log "Log file: $LOG_FILE"
if ! "$CURRENT_EXE" service start >> "$LOG_FILE" 2>&1; then
    log "ERROR: The new version failed to start the service"
    exit 1
fi
rm -f "$OLD_EXE"
log "Service started successfully"
log "Update completed successfully"
