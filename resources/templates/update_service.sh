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
SERVICE_UNIT="quorvex.service"
TMP_EXE="$CURRENT_EXE.update.$$"
# The previous version is linked or copied under KEEP_EXE and renamed to OLD_EXE
# only once complete: a copy cut short (a full disk) is never put back.
KEEP_EXE="$CURRENT_EXE.keep.$$"
OLD_EXE="$CURRENT_EXE.previous.$$"
KEPT=
REPLACED=
NEW_STARTED=
log "New executable: $NEW_EXE"
log "Current executable: $CURRENT_EXE"
log "Service arguments: $ARGS_TEXT"
log "Starting service update process..."

keep_previous() {
    if [ ! -e "$CURRENT_EXE" ]; then
        log "No previous version to keep"
        return 0
    fi
    if ln -f "$CURRENT_EXE" "$KEEP_EXE" 2> /dev/null || cp -pf "$CURRENT_EXE" "$KEEP_EXE" >> "$LOG_FILE" 2>&1; then
        if mv -f "$KEEP_EXE" "$OLD_EXE" >> "$LOG_FILE" 2>&1; then
            KEPT=1
            return 0
        fi
    fi
    rm -f "$KEEP_EXE" || true
    log "ERROR: Failed to keep a copy of the previous version"
    return 1
}

# The unit's state: UNIT_ACTIVE, UNIT_RESTARTS, UNIT_PID, and all of it as text.
unit_state() {
    local out key value
    UNIT_ACTIVE=
    UNIT_RESTARTS=
    UNIT_PID=
    UNIT_TEXT="unknown, systemctl show failed"
    out=$(systemctl show -p ActiveState -p SubState -p NRestarts -p MainPID "$SERVICE_UNIT" 2>> "$LOG_FILE") || return 1
    UNIT_TEXT=
    while IFS='=' read -r key value; do
        case "$key" in
            ActiveState) UNIT_ACTIVE=$value ;;
            NRestarts) UNIT_RESTARTS=$value ;;
            MainPID) UNIT_PID=$value ;;
            *) ;;
        esac
        [ -z "$key" ] || UNIT_TEXT="$UNIT_TEXT${UNIT_TEXT:+ }$key=$value"
    done < <(printf '%s\n' "$out")
}

# The unit is active with the process it first had, not restarted since.
unit_unchanged() {
    unit_state && [ "$UNIT_ACTIVE" = active ] && [ "$UNIT_PID" = "$FIRST_PID" ] &&
        [ "$UNIT_RESTARTS" = "$FIRST_RESTARTS" ]
}

# The unit is Type=simple: its start succeeds as soon as the process is forked,
# and systemd restarts a process that fails. The new version has started once the
# unit has stayed active, with one main process and no restart, for about ten
# seconds.
service_stays_active() {
    local checks
    unit_state && [ "$UNIT_ACTIVE" = active ] && [ "${UNIT_PID:-0}" != 0 ] || return 1
    FIRST_PID=$UNIT_PID
    FIRST_RESTARTS=$UNIT_RESTARTS
    for ((checks = 0; checks < 10; checks++)); do
        sleep 1
        unit_unchanged || return 1
    done
}

# Whatever fails, the new version's start included, the previous version goes
# back in place (or was never moved) and the service is started again with it,
# so the machine is not left without its agent.
on_exit() {
    local status=$?
    [ "$status" -eq 0 ] && return
    rm -f "$TMP_EXE" "$KEEP_EXE" || true
    log "ERROR: Update failed with status $status" || true
    if [ -n "$REPLACED" ] && [ -n "$KEPT" ]; then
        if ! mv -f "$OLD_EXE" "$CURRENT_EXE" >> "$LOG_FILE" 2>&1; then
            log "ERROR: Failed to restore the previous version from $OLD_EXE; the service is not started again" || true
            return
        fi
        log "Previous version restored" || true
    elif [ -n "$REPLACED" ] || [ ! -e "$CURRENT_EXE" ]; then
        log "ERROR: No previous version to go back to; the service is not started again" || true
        return
    else
        [ -z "$KEPT" ] || rm -f "$OLD_EXE" || true
        log "The previous version was left in place" || true
    fi
    if [ -n "$NEW_STARTED" ]; then
        # Whatever of the new version still runs, or is about to be restarted.
        log "Stopping the service started with the new version..." || true
        "$CURRENT_EXE" service stop >> "$LOG_FILE" 2>&1 || log "Warning: Service stop command failed" || true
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
keep_previous || exit 1
mv -f "$TMP_EXE" "$CURRENT_EXE" >> "$LOG_FILE" 2>&1
REPLACED=1
log "Executable replaced successfully"

log "Starting Quorvex service with new executable and config..."
log "Starting service with command: $CURRENT_EXE service start"
log "Script kept at: $0"
log "Log file: $LOG_FILE"
if ! "$CURRENT_EXE" service start >> "$LOG_FILE" 2>&1; then
    log "ERROR: The new version failed to start the service"
    exit 1
fi
NEW_STARTED=1
log "Waiting for the service to stay active..."
if ! service_stays_active; then
    log "ERROR: The service did not stay active with the new version ($UNIT_TEXT)"
    exit 1
fi
rm -f "$OLD_EXE"
log "Service started successfully ($UNIT_TEXT)"
log "Update completed successfully"
