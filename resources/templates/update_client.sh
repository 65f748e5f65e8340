#!/bin/bash
set -e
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
# The agent that started this script, told from a later process with its pid by
# its start time, and how long it may take to end: it first gives the programs it
# supervises their stop grace (a game server up to a minute to save its world).
AGENT_PID="{AGENT_PID}"
AGENT_START="{AGENT_START}"
AGENT_EXIT_WAIT="{AGENT_EXIT_WAIT}"
TMP_EXE="$CURRENT_EXE.update.$$"
# The previous version is linked or copied under KEEP_EXE and renamed to OLD_EXE
# only once complete: a copy cut short (a full disk) is never put back.
KEEP_EXE="$CURRENT_EXE.keep.$$"
OLD_EXE="$CURRENT_EXE.previous.$$"
KEPT=
REPLACED=
NEW_PID=
log "New executable: $NEW_EXE"
log "Current executable: $CURRENT_EXE"
log "Arguments: $ARGS_TEXT"
log "Agent's working directory: $WORKING_DIR"
log "Starting client update process..."

enter_working_dir() {
    cd -- "$WORKING_DIR" || log "Warning: cannot enter $WORKING_DIR"
}

short_pause() {
    /bin/sleep 0.2 2> /dev/null || /bin/sleep 1 || true
}

# The agent still runs: a live process (a zombie has ended) with its pid and its
# start time.
agent_runs() {
    local stat fields
    [[ "$AGENT_PID" =~ ^[1-9][0-9]*$ ]] || return 1
    read -r stat 2> /dev/null < "/proc/$AGENT_PID/stat" || return 1
    read -r -a fields < <(printf '%s\n' "${stat##*) }")
    case "${fields[0]}" in Z | X | x) return 1 ;; esac
    [ -z "$AGENT_START" ] || [ "${fields[19]}" = "$AGENT_START" ]
}

# Until the agent has ended, at most AGENT_EXIT_WAIT seconds.
wait_for_agent() {
    local deadline=$((SECONDS + AGENT_EXIT_WAIT))
    while agent_runs; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        short_pause
    done
}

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

# Whatever fails from here on, the machine is not left without its agent: the
# previous version goes back in place (or was never moved) and is started again
# with the same arguments.
on_exit() {
    local status=$?
    [ "$status" -eq 0 ] && return
    if [ -n "$NEW_PID" ] && kill -0 "$NEW_PID" 2> /dev/null; then
        log "ERROR: Update script failed with status $status, the new version runs" || true
        return
    fi
    rm -f "$TMP_EXE" "$KEEP_EXE" || true
    log "ERROR: Update failed with status $status" || true
    if [ -n "$REPLACED" ] && [ -n "$KEPT" ]; then
        if ! mv -f "$OLD_EXE" "$CURRENT_EXE" >> "$LOG_FILE" 2>&1; then
            log "ERROR: Failed to restore the previous version from $OLD_EXE; nothing started" || true
            return
        fi
        log "Previous version restored" || true
    elif [ -n "$REPLACED" ] || [ ! -e "$CURRENT_EXE" ]; then
        log "ERROR: No previous version to go back to; nothing started" || true
        return
    else
        [ -z "$KEPT" ] || rm -f "$OLD_EXE" || true
        log "The previous version was left in place" || true
    fi
    if [ "$RESTART" = 1 ]; then
        log "Starting the previous version again: $CURRENT_EXE $ARGS_TEXT" || true
        enter_working_dir || true
        # A failed exec comes back here, to be logged.
        shopt -s execfail
        # shellcheck disable=SC2093
        exec "$CURRENT_EXE" "${ARGS[@]}"
        log "ERROR: Failed to start the previous version" || true
    fi
}
trap on_exit EXIT

log "Waiting for current process (pid $AGENT_PID) to exit..."
if wait_for_agent; then
    log "Current process has exited"
else
    # It has outlived the longest grace it gives its programs, so it hangs; two
    # agents must not serve one publication, so it is ended, and the update goes on.
    log "Warning: current process (pid $AGENT_PID) still runs after $AGENT_EXIT_WAIT s; killing it and going on"
    kill -KILL "$AGENT_PID" 2> /dev/null || true
    AGENT_EXIT_WAIT=5
    wait_for_agent || log "Warning: current process (pid $AGENT_PID) still runs; going on"
fi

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
    short_pause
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
