# Shell functions the Wine installer tests share (sourced, not run): the agent's /health
# reply, the copies of it that run, a registry value.

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# The /health reply of the agent, within 30 s, once it has settled its autostart state.
health() { tavro_health 30 settled; }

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
