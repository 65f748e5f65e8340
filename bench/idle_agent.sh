# Shell pieces for measuring an idle, connected agent; sourced after
# scripts/throwaway_home.sh (which gives $work, $HOME and the `pids` list).
#
# idle_agent_setup BIN SERVER_BIN: starts a plain and a TLS test server and writes
# two configurations: $plain_conf and $tls_conf (trusting the TLS server's
# throw-away root); their servers' output files are $plain_out and $tls_out.
# start_idle_agent BIN CONF OUT: runs `publish tcp 9` and returns two seconds after
# its endpoint went online (a new "endpoint" line in OUT), its pid in $idle_pid.

idle_agent_setup() {
  local bin=$1 server_bin=$2 server_port tls_addr
  plain_out=$work/server.out
  tls_out=$work/tls-server.out
  "$server_bin" >"$plain_out" 2>"$work/server.err" &
  pids+=("$!")
  "$server_bin" --tls --ca-out "$work/ca.pem" >"$tls_out" 2>"$work/tls-server.err" &
  pids+=("$!")
  for _ in $(seq 100); do
    [ -s "$plain_out" ] && grep -q '^tls ' "$tls_out" && break
    sleep 0.05
  done
  server_port=$(head -1 "$plain_out")
  tls_addr=$(awk '$1 == "tls" { print $2; exit }' "$tls_out")

  "$bin" set server "http://127.0.0.1:$server_port" >/dev/null
  "$bin" set token bench-token >/dev/null
  plain_conf=$HOME/.config/quorvex/client.toml
  sed -i '/^\[transport.websocket\]/,/^\[/ s/^tls = true/tls = false/' "$plain_conf"
  tls_conf=$work/tls.toml
  sed -e "s|^server = .*|server = \"https://$tls_addr/\"|" \
      -e '/^\[transport.websocket\]/,/^\[/ s/^tls = false/tls = true/' \
      -e "/^\[transport.tls\]/a trusted_root = \"$work/ca.pem\"" "$plain_conf" >"$tls_conf"
}

start_idle_agent() {
  local bin=$1 conf=$2 out=$3 before
  before=$(grep -c '^endpoint' "$out" || true)
  "$bin" --conf "$conf" publish tcp 9 >/dev/null 2>&1 &
  idle_pid=$!
  pids+=("$idle_pid")
  for _ in $(seq 200); do
    [ "$(grep -c '^endpoint' "$out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  sleep 2
}

stop_idle_agent() {
  kill "$idle_pid" 2>/dev/null || true
  wait "$idle_pid" 2>/dev/null || true
}
