# shellcheck shell=bash
# Shared by start.sh and stop.sh; sourced, not run.
#
# A service is "running" only when its pid file names a live process whose command line
# carries this exact state directory (as a JVM property, PostgreSQL's devstack.state_dir
# setting, or FerretDB's state folder under it): a stale pid file whose pid the kernel has since given
# to some other process must never lead to signalling that process.

devstack_state_dir=""

devstack_die() {
  echo "devstack: $*" >&2
  exit 1
}

devstack_init() {
  devstack_state_dir=$1
}

devstack_pid_file() {
  echo "$devstack_state_dir/$1.pid"
}

devstack_env_file() {
  echo "$devstack_state_dir/$1.env"
}

# Prints the pid and succeeds when the service started from this state dir is alive.
devstack_running_pid() {
  local pid_file pid state
  pid_file=$(devstack_pid_file "$1")
  [[ -f "$pid_file" ]] || return 1
  pid=$(<"$pid_file")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [[ -r "/proc/$pid/cmdline" ]] || return 1
  # A zombie has exited already; only its parent can clear it.
  state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ "$state" != Z && "$state" != X ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -Fxq \
    -e "-Ddevstack.state.dir=$devstack_state_dir" \
    -e "devstack.state_dir=$devstack_state_dir" \
    -e "--state-dir=$devstack_state_dir/mongo/ferretdb" || return 1
  echo "$pid"
}

# Prints N distinct loopback ports that were free a moment ago. The kernel picks them, so two
# stacks started at the same time do not choose the same ones.
devstack_free_ports() {
  local n=$1
  if command -v python3 >/dev/null; then
    python3 - "$n" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks:
    s.close()
EOF
    return
  fi
  # Without python: random ports below the usual ephemeral range that nobody accepts on.
  local ports=() port
  while ((${#ports[@]} < n)); do
    port=$((20000 + RANDOM % 12000))
    [[ " ${ports[*]} " == *" $port "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      ports+=("$port")
    fi
  done
  echo "${ports[*]}"
}

# A random Kafka cluster id: 16 random bytes, URL-safe base64 without padding. Kafka refuses
# ids that begin with a dash since they look like command-line options.
devstack_cluster_id() {
  local id
  while true; do
    id=$(head -c 16 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
    [[ "$id" == -* ]] || break
  done
  echo "$id"
}

# STATE_DIR/env is the union of what each running service wrote, so starting or stopping one
# service with --only keeps the other's lines.
devstack_write_env() {
  local env="$devstack_state_dir/env" tmp service part
  tmp=$(mktemp "$devstack_state_dir/.env.XXXXXX")
  for service in kafka mongo; do
    part=$(devstack_env_file "$service")
    [[ -f "$part" ]] && cat "$part" >>"$tmp"
  done
  if [[ -s "$tmp" ]]; then
    mv -f "$tmp" "$env"
  else
    rm -f "$tmp" "$env"
  fi
}

# Succeeds when a Mongo wire-protocol server at HOST PORT answers a ping with ok: 1.
devstack_mongo_ping() {
  python3 - "$1" "$2" <<'EOF' 2>/dev/null
import socket, struct, sys

def cstring(text):
    return text.encode() + b"\0"

# {ping: 1, $db: "admin"} in an OP_MSG, the only message every current server accepts.
body = b"\x10" + cstring("ping") + struct.pack("<i", 1)
body += b"\x02" + cstring("$db") + struct.pack("<i", 6) + cstring("admin")
doc = struct.pack("<i", len(body) + 5) + body + b"\0"
msg = struct.pack("<I", 0) + b"\0" + doc
with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2) as s:
    s.settimeout(2)
    s.sendall(struct.pack("<iiii", 16 + len(msg), 1, 0, 2013) + msg)
    reply = b""
    while len(reply) < 4 or len(reply) < struct.unpack("<i", reply[:4])[0]:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(1)
        reply += chunk
sys.exit(0 if b"\x01ok\x00" + struct.pack("<d", 1.0) in reply else 1)
EOF
}

# SIGTERM (or the signal given), up to DEVSTACK_STOP_TIMEOUT seconds (default 10) for a clean
# exit, then SIGKILL.
devstack_stop_service() {
  local service=$1 signal=${2:-TERM} pid waited=0 limit
  limit=$((${DEVSTACK_STOP_TIMEOUT:-10} * 10))
  if pid=$(devstack_running_pid "$service"); then
    kill -"$signal" "$pid" 2>/dev/null || true
    while devstack_running_pid "$service" >/dev/null && ((waited < limit)); do
      sleep 0.1
      waited=$((waited + 1))
    done
    if devstack_running_pid "$service" >/dev/null; then
      echo "devstack: $service (pid $pid) ignored SIG$signal for ${DEVSTACK_STOP_TIMEOUT:-10}s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      waited=0
      while devstack_running_pid "$service" >/dev/null && ((waited < 50)); do
        sleep 0.1
        waited=$((waited + 1))
      done
    fi
    echo "$service: stopped (pid $pid)"
  fi
  rm -f "$(devstack_pid_file "$service")" "$(devstack_env_file "$service")"
}
