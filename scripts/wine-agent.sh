# Shell functions the Wine installer tests share (sourced, not run): the agent's /health
# reply, the copies of it that run, a registry value.

# The /health reply of the agent on the first port that answers, within 30 s, once the
# agent has settled its autostart state (it serves from the moment its port is bound).
health() {
  local i port reply
  for i in $(seq 1 150); do
    for port in 13913 13914 13915 13916; do
      reply=$(curl -sf --max-time 2 "http://127.0.0.1:$port/health") || continue
      [[ $reply == *'"autostart":'* ]] && { echo "$reply"; return 0; }
    done
    sleep 0.2
  done
  return 1
}

# How many copies of the agent run in this test's network namespace (tasklist is a stub
# under Wine; Wine's processes show their Windows command line to ps).
running() {
  local pid n=0 ns
  ns=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -f 'tavro-sign\.exe' || true); do
    [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) == "$ns" ]] && n=$((n + 1))
  done
  echo "$n"
}

# regvalue <key> <name>: the data of a registry value, empty when it is absent.
regvalue() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z]* *//p"; }
