#!/usr/bin/env bash
# Stops the servers that start.sh started from the same state directory, by pid: SIGTERM,
# then SIGKILL after a grace period. Does nothing (and succeeds) when none is running.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

usage() {
  cat >&2 <<'EOF'
usage: stop.sh --state-dir DIR [--only kafka|mongo]

Environment: DEVSTACK_STOP_TIMEOUT (seconds to wait after SIGTERM, default 10).
EOF
  exit 2
}

state_dir=""
only=""
while (($#)); do
  case "$1" in
    --state-dir) state_dir=${2:-}; shift 2 || usage ;;
    --only) only=${2:-}; shift 2 || usage ;;
    -h | --help) usage ;;
    *) echo "stop.sh: unknown argument: $1" >&2; usage ;;
  esac
done
[[ -n "$state_dir" ]] || usage
case "$only" in "" | kafka | mongo) ;; *) devstack_die "--only must be kafka or mongo" ;; esac
[[ "${DEVSTACK_STOP_TIMEOUT:-10}" =~ ^[0-9]+$ ]] ||
  devstack_die "DEVSTACK_STOP_TIMEOUT must be a number of seconds"

# Nothing was ever started there: nothing to do.
[[ -d "$state_dir" ]] || exit 0
state_dir=$(cd "$state_dir" && pwd)
devstack_init "$state_dir"

services=(kafka mongo)
[[ -n "$only" ]] && services=("$only")
# Both servers get SIGTERM at once; their shutdowns overlap instead of adding up.
pids=()
# The ferretdb backend is two processes: FerretDB first, so no client is left, then
# PostgreSQL with a fast shutdown (SIGINT), which still ends in a checkpoint.
stop_one() {
  devstack_stop_service "$1"
  if [[ "$1" == mongo ]]; then devstack_stop_service mongo-pg INT; fi
}
for service in "${services[@]}"; do
  stop_one "$service" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
devstack_write_env
exit $status
