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
TMP_EXE="$CURRENT_EXE.update.$$"
log "New executable: $NEW_EXE"
log "Current executable: $CURRENT_EXE"
log "Service arguments: ${SERVICE_ARGS[*]}"
log "Starting service update process..."

# Whatever fails before the new version is started, the service is started again
# with the executable in place, so the machine is not left without its agent.
FINISHED=0
on_exit() {
    local status=$?
    [ "$status" -eq 0 ] && return
    [ "$FINISHED" = 1 ] && return
    rm -f "$TMP_EXE" || true
    log "ERROR: Update failed with status $status" || true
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
mv -f "$TMP_EXE" "$CURRENT_EXE" >> "$LOG_FILE" 2>&1
log "Executable replaced successfully"

log "Starting Quorvex service with new executable and config..."
log "Starting service with command: $CURRENT_EXE service start"
FINISHED=1
if "$CURRENT_EXE" service start >> "$LOG_FILE" 2>&1; then
    log "Service started successfully"
    log "Update completed successfully"
    log "Script kept at: $0"
    log "Log file: $LOG_FILE"
    exit 0
else
    log "ERROR: Failed to start service, you may need to start it manually"
    log "Script kept at: $0"
    log "Log file: $LOG_FILE"
    exit 1
fi
