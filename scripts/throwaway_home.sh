# Sourced by scripts that run the agent as a user would: a throw-away work folder
# with the home directory in it, and the list `pids` of started processes, which
# are stopped (and the folder removed) when the script ends.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir -p "$HOME"
