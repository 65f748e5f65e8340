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
# What the log shows of the arguments: a password masked.
ARGS_TEXT="{ARGS_TEXT}"
# Relative paths among the arguments (--conf ./my.toml) point from there.
WORKING_DIR="{WORKING_DIR}"
RESTART="{RESTART}"
TMP_EXE="$CURRENT_EXE.update.$$"
OLD_EXE="$CURRENT_EXE.previous.$$"
NEW_PID=
log "New executable: $NEW_EXE"
log "Current executable: $CURRENT_EXE"
log "Arguments: $ARGS_TEXT"
log "Agent's working directory: $WORKING_DIR"
log "Starting client update process..."

enter_working_dir() {
    cd -- "$WORKING_DIR" || log "Warning: cannot enter $WORKING_DIR"
}

# Whatever fails from here on, the machine is not left without its agent: the
# previous version goes back in place and is started again with the same
# arguments.
on_exit() {
    local status=$?
    [ "$status" -eq 0 ] && return
    if [ -n "$NEW_PID" ] && kill -0 "$NEW_PID" 2> /dev/null; then
        log "ERROR: Update script failed with status $status, the new version runs" || true
        return
    fi
    rm -f "$TMP_EXE" || true
    log "ERROR: Update failed with status $status" || true
    if [ -e "$OLD_EXE" ]; then
        if mv -f "$OLD_EXE" "$CURRENT_EXE"; then
            log "Previous version restored" || true
        else
            log "ERROR: Failed to restore the previous version from $OLD_EXE" || true
        fi
    fi
    if [ "$RESTART" = 1 ]; then
        log "Starting the previous version again: $CURRENT_EXE $ARGS_TEXT" || true
        enter_working_dir || true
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
# The previous version is kept until the new one has started.
if [ -e "$CURRENT_EXE" ]; then
    ln -f "$CURRENT_EXE" "$OLD_EXE" 2>/dev/null || cp -pf "$CURRENT_EXE" "$OLD_EXE" >> "$LOG_FILE" 2>&1
fi
mv -f "$TMP_EXE" "$CURRENT_EXE" >> "$LOG_FILE" 2>&1
log "Executable replaced successfully"

log "Script kept at: $0"
log "Log file: $LOG_FILE"
if [ "$RESTART" != 1 ]; then
    rm -f "$OLD_EXE"
    log "Update completed"
    exit 0
fi
enter_working_dir
log "Starting new version with args: $ARGS_TEXT"
"$CURRENT_EXE" "${ARGS[@]}" &
NEW_PID=$!
# It has started once it still runs after about ten seconds, or once its
# command has finished well; polled, so that an end comes to light at once.
for ((checks = 0; checks < 50; checks++)); do
    kill -0 "$NEW_PID" 2> /dev/null || break
    /bin/sleep 0.2 2> /dev/null || /bin/sleep 1 || true
done
if ! kill -0 "$NEW_PID" 2> /dev/null; then
    wait "$NEW_PID" && status=0 || status=$?
    if [ "$status" -ne 0 ]; then
        NEW_PID=
        log "ERROR: The new version ended with status $status"
        exit 1
    fi
fi
rm -f "$OLD_EXE"
log "Update completed successfully"
