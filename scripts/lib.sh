# Shared pieces of the scripts; source it: . "$(dirname "$0")/lib.sh"

# The agent's fixed loopback ports, in the order it tries them.
tavro_ports=(13913 13914 13915 13916)

# tavro_health <seconds> [settled]: prints the /health reply of the first agent port that
# answers within the time; with "settled", only a reply that carries the autostart state
# (the agent serves from the moment its port is bound and attaches the state after).
# Fails when none answers in time. Sets tavro_port to the port that answered.
tavro_health() {
  local limit=$1 settled=${2:-} deadline port reply
  deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    for port in "${tavro_ports[@]}"; do
      reply=$(curl -sf --max-time 2 "http://127.0.0.1:$port/health") || continue
      [[ $reply == *'"host":"tavro-sign"'* ]] || continue
      if [[ -z $settled || $reply == *'"autostart":'* ]]; then
        tavro_port=$port
        echo "$reply"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}

# tavro_private_network <marker variable> <script> [args...]: runs the script again inside a
# private network namespace with only the loopback up (the agent takes the fixed ports), once:
# the marker variable is set inside. Returns (and the script goes on where it is) when the
# marker is already set or no namespace can be made here.
tavro_private_network() {
  local marker=$1
  shift
  [[ -z ${!marker:-} ]] || return 0
  unshare -n true 2>/dev/null || return 0
  exec unshare -n env "$marker=1" bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

# tavro_wait_file <file> <seconds>: true once the file is there and not empty.
tavro_wait_file() {
  local deadline=$((SECONDS + $2))
  until [[ -s $1 ]]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
