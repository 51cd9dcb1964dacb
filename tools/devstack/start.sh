#!/usr/bin/env bash
# Starts the local servers on loopback: a single-node Kafka broker (KRaft) and a MongoDB
# wire-protocol server (the in-memory or H2 test server, or PostgreSQL with the DocumentDB
# extension behind FerretDB), each on a free port, and writes where they listen to STATE_DIR/env.
# Stop them with stop.sh --state-dir STATE_DIR.
set -euo pipefail
# Job control off: background children then stay in our process group, so setsid below
# runs java in place and $! is the server's own pid.
set +m

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

usage() {
  cat >&2 <<'EOF'
usage: start.sh --state-dir DIR [--mongo-backend memory|h2|ferretdb] [--mongo-data DIR]
                [--only kafka|mongo] [--same-ports]

  --state-dir DIR        where pid files, logs, Kafka data and the env file go (created if missing)
  --mongo-backend NAME   memory (default; data is gone at stop), h2 (kept in a file), or
                         ferretdb (PostgreSQL 15 + DocumentDB behind FerretDB: real secondary
                         indexes, data kept; installed by realdb-install.sh on first use)
  --mongo-data DIR       where the h2 or ferretdb backend keeps its data (default DIR/mongo/data)
  --only NAME            start only kafka or only mongo
  --same-ports           listen where the last start from DIR did (a restart in place after
                         stop.sh: clients keep their addresses, Kafka keeps its topics)

Environment: DEVSTACK_START_TIMEOUT (seconds, default 90), DEVSTACK_KAFKA_HEAP and
DEVSTACK_MONGO_HEAP (maximum heap, default 512m each); for ferretdb, REALDB_VENDOR_DIR and
REALDB_PREFIX (see realdb-install.sh).
EOF
  exit 2
}

state_dir=""
mongo_backend="memory"
mongo_data=""
only=""
same_ports=false
while (($#)); do
  case "$1" in
    --state-dir) state_dir=${2:-}; shift 2 || usage ;;
    --mongo-backend) mongo_backend=${2:-}; shift 2 || usage ;;
    --mongo-data) mongo_data=${2:-}; shift 2 || usage ;;
    --only) only=${2:-}; shift 2 || usage ;;
    --same-ports) same_ports=true; shift ;;
    -h | --help) usage ;;
    *) echo "start.sh: unknown argument: $1" >&2; usage ;;
  esac
done
[[ -n "$state_dir" ]] || usage
case "$mongo_backend" in memory | h2 | ferretdb) ;; *) devstack_die "--mongo-backend must be memory, h2 or ferretdb" ;; esac
case "$only" in "" | kafka | mongo) ;; *) devstack_die "--only must be kafka or mongo" ;; esac
if [[ -n "$mongo_data" && "$mongo_backend" == memory ]]; then
  devstack_die "--mongo-data only applies to --mongo-backend h2 or ferretdb"
fi
timeout_s=${DEVSTACK_START_TIMEOUT:-90}
[[ "$timeout_s" =~ ^[0-9]+$ ]] || devstack_die "DEVSTACK_START_TIMEOUT must be a number of seconds"

want_kafka=true
want_mongo=true
[[ "$only" == mongo ]] && want_kafka=false
[[ "$only" == kafka ]] && want_mongo=false

mkdir -p "$state_dir"
state_dir=$(cd "$state_dir" && pwd)
devstack_init "$state_dir"

started_at=$(date +%s%N)
# fetch.sh itself starts a broker once to warm up; that run must not recurse into it.
[[ -n "${DEVSTACK_SKIP_FETCH:-}" ]] || "$here/fetch.sh"
# Builds the real-index server once per machine; afterwards this returns at once.
if $want_mongo && [[ "$mongo_backend" == ferretdb ]]; then
  "$here/realdb-install.sh" || devstack_die "the ferretdb backend could not be installed (realdb-install.sh)"
fi

for service in kafka mongo; do
  want="want_$service"
  ${!want} || continue
  if pid=$(devstack_running_pid "$service"); then
    devstack_die "$service is already running from $state_dir (pid $pid); run stop.sh --state-dir $state_dir first"
  fi
  rm -f "$(devstack_pid_file "$service")" "$(devstack_env_file "$service")"
done
if $want_mongo; then
  if pid=$(devstack_running_pid mongo-pg); then
    devstack_die "mongo's PostgreSQL is still running from $state_dir (pid $pid); run stop.sh --state-dir $state_dir first"
  fi
  rm -f "$(devstack_pid_file mongo-pg)"
fi

classpath="$here/target/devstack-1.jar:$here/target/lib/*"
# Short-lived test servers on a small machine: the serial collector starts fastest and keeps
# the fewest threads; crash instead of limping on when the heap is too small.
jvm_common=(
  -XX:+UseSerialGC
  -XX:+ExitOnOutOfMemoryError
  -Djava.awt.headless=true
  -Dlog4j2.configurationFile="$here/config/log4j2.xml"
  -Dlog4j2.disable.jmx=true
)

# Runs java detached from our terminal (no hang-up or Ctrl-C from it) with every standard
# stream pointing at files, so a caller reading our output is not held open by the servers.
# The state directory is on the command line; stop.sh checks it before signalling a pid.
launch() {
  local service=$1 log_dir=$2
  shift 2
  setsid java "${jvm_common[@]}" -Ddevstack.state.dir="$state_dir" \
    -Ddevstack.log.file="$log_dir/server.log" -cp "$classpath" "$@" \
    </dev/null >"$log_dir/stdout.log" 2>&1 &
  echo $! >"$(devstack_pid_file "$service")"
}

kafka_jvm=("-Xmx${DEVSTACK_KAFKA_HEAP:-512m}" -Xms256m)
if [[ -n "${DEVSTACK_KAFKA_ARCHIVE_DUMP:-}" ]]; then
  kafka_jvm+=("-XX:ArchiveClassesAtExit=$DEVSTACK_KAFKA_ARCHIVE_DUMP")
elif [[ -f "$here/target/kafka.jsa" ]]; then
  # -Xshare:auto: an archive that does not fit this JVM is ignored, never fatal.
  kafka_jvm+=(-Xshare:auto "-XX:SharedArchiveFile=$here/target/kafka.jsa")
fi

kafka_dir="$state_dir/kafka"
mongo_dir="$state_dir/mongo"
kafka_attempts=0
kafka_port=""
controller_port=""

# The ports of the last start stay in the state directory after a stop, for --same-ports.
last_ports() {
  local file="$state_dir/$1.ports"
  [[ -s "$file" ]] || devstack_die "--same-ports: $1 was never started from $state_dir"
  cat "$file"
}

start_kafka() {
  kafka_attempts=$((kafka_attempts + 1))
  if $same_ports; then
    read -r kafka_port controller_port < <(last_ports kafka)
  else
    read -r kafka_port controller_port < <(devstack_free_ports 2)
  fi
  mkdir -p "$kafka_dir/data"
  : >"$kafka_dir/stdout.log"
  cat >"$kafka_dir/server.properties" <<EOF
# Written by start.sh for one run; ports change at every start.
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$controller_port
listeners=PLAINTEXT://127.0.0.1:$kafka_port,CONTROLLER://127.0.0.1:$controller_port
advertised.listeners=PLAINTEXT://127.0.0.1:$kafka_port
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
log.dirs=$kafka_dir/data

# Topics are created by the service itself, never implicitly by a produce or a fetch.
auto.create.topics.enable=false
num.partitions=1
default.replication.factor=1
min.insync.replicas=1

# A single node: every internal topic has one replica, and few partitions keep group and
# transaction start-up quick.
offsets.topic.replication.factor=1
offsets.topic.num.partitions=1
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
transaction.state.log.num.partitions=1
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
share.coordinator.state.topic.num.partitions=1
group.initial.rebalance.delay.ms=0

num.network.threads=2
num.io.threads=2
num.recovery.threads.per.data.dir=1
background.threads=2
log.retention.hours=24
EOF
  # A state dir started before keeps its topics; formatting is skipped then, and the id
  # passed must still match the one stored with the data.
  local cluster_id
  cluster_id=$(sed -n 's/^cluster\.id=//p' "$kafka_dir/data/meta.properties" 2>/dev/null || true)
  launch kafka "$kafka_dir" "${kafka_jvm[@]}" \
    customer.devstack.KafkaMain "$kafka_dir/server.properties" \
    "${cluster_id:-$(devstack_cluster_id)}" "127.0.0.1:$kafka_port"
}

# PostgreSQL with the DocumentDB extension, then FerretDB in front of it. PostgreSQL refuses
# to run as root, so as root both the cluster and the server belong to the postgres user
# (made by Debian's package). Unix sockets are off: clients use loopback TCP only.
pg_bin=/usr/lib/postgresql/15/bin
realdb_prefix=${REALDB_PREFIX:-/opt/customer-realdb}
pg_port=""
as_pg=()
start_ferretdb() {
  mongo_data=${mongo_data:-$mongo_dir/data}
  mkdir -p "$mongo_dir" "$mongo_data"
  mongo_data=$(cd "$mongo_data" && pwd)
  local pgdata="$mongo_data/pg" port
  if [[ "$(id -u)" == 0 ]]; then
    as_pg=(setpriv --reuid=postgres --regid=postgres --init-groups)
    # The cluster's owner must reach its folder: a folder on the way that is closed to it
    # (mktemp makes them 0700) is opened for traversal only (o+x), and only when it is ours
    # and no higher than the folder that holds DIR; anything above is left as it is.
    local dir=$mongo_data stop_at
    stop_at=$(dirname "$(dirname "$state_dir")")
    while [[ "$dir" != / && "$dir" != "$stop_at" ]]; do
      if ! "${as_pg[@]}" test -x "$dir" && [[ -O "$dir" ]]; then
        echo "devstack: opening $dir for traversal (o+x) so that PostgreSQL reaches its cluster" >&2
        chmod o+x "$dir"
      fi
      dir=$(dirname "$dir")
    done
    mkdir -p "$pgdata"
    chown postgres:postgres "$pgdata"
    "${as_pg[@]}" test -w "$pgdata" ||
      failed mongo "cannot give $pgdata to the postgres user (a parent folder is closed to it)"
  fi
  mkdir -p "$pgdata"
  chmod 700 "$pgdata"
  if [[ ! -f "$pgdata/PG_VERSION" ]]; then
    # Loopback only and a private cluster for tests and local runs: trust, no passwords.
    "${as_pg[@]}" "$pg_bin/initdb" -D "$pgdata" -U postgres --auth=trust -E UTF8 --locale=C \
      >"$mongo_dir/initdb.log" 2>&1 || failed mongo "initdb failed (see $mongo_dir/initdb.log)"
  fi
  if $same_ports; then
    read -r port pg_port < <(last_ports mongo)
    [[ -n "$pg_port" ]] || devstack_die "--same-ports: $state_dir/mongo.ports names no PostgreSQL port"
  else
    read -r port pg_port < <(devstack_free_ports 2)
  fi
  : >"$mongo_dir/stdout.log"
  # The extension's background jobs are scheduled through pg_cron in the postgres database.
  # No JIT: the planner's cost of a per-user aggregation grows with the whole collection
  # (an $unwind multiplies it), and past jit_above_cost every call paid 0.4-0.6 s of
  # compilation for a read of a few documents (measured at 10^6 records).
  # "devstack.state_dir" marks the process as ours for stop.sh.
  setsid "${as_pg[@]}" "$pg_bin/postgres" -D "$pgdata" \
    -c "devstack.state_dir=$state_dir" \
    -c listen_addresses=127.0.0.1 -c "port=$pg_port" -c unix_socket_directories= \
    -c "shared_preload_libraries=pg_cron,pg_documentdb_core,pg_documentdb" \
    -c cron.database_name=postgres \
    -c documentdb.enableBackgroundWorker=true -c documentdb.enableBackgroundWorkerJobs=true \
    -c "max_connections=${DEVSTACK_PG_MAX_CONNECTIONS:-300}" \
    -c jit=off \
    </dev/null >"$mongo_dir/postgres.log" 2>&1 &
  echo $! >"$(devstack_pid_file mongo-pg)"

  local deadline=$(($(date +%s) + timeout_s))
  until "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" -d postgres; do
    devstack_running_pid mongo-pg >/dev/null || failed mongo "PostgreSQL exited during start-up"
    (($(date +%s) < deadline)) || failed mongo "PostgreSQL did not accept connections within ${timeout_s}s"
    sleep 0.1
  done
  local psql=("$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres)
  if [[ "$("${psql[@]}" -tAc "SELECT 1 FROM pg_extension WHERE extname = 'documentdb'")" != 1 ]]; then
    "${psql[@]}" -c 'CREATE EXTENSION documentdb CASCADE' >>"$mongo_dir/stdout.log" 2>&1 ||
      failed mongo "could not create the documentdb extension"
  fi

  # FerretDB speaks the Mongo wire protocol without authentication on loopback, like the
  # test server; its state folder argument marks it as ours.
  launch_ferretdb "$port"
}

launch_ferretdb() {
  local port=$1
  mkdir -p "$mongo_dir/ferretdb"
  setsid "$realdb_prefix/bin/ferretdb" \
    "--postgresql-url=postgres://postgres@127.0.0.1:$pg_port/postgres" \
    "--listen-addr=127.0.0.1:$port" --no-auth --telemetry=disable --debug-addr=- \
    "--state-dir=$mongo_dir/ferretdb" --log-level=warn \
    </dev/null >>"$mongo_dir/stdout.log" 2>&1 &
  echo $! >"$(devstack_pid_file mongo)"
  ferretdb_port=$port
}
ferretdb_port=""

start_mongo() {
  if [[ "$mongo_backend" == ferretdb ]]; then
    start_ferretdb
    return
  fi
  local spec=memory
  if [[ "$mongo_backend" == h2 ]]; then
    mongo_data=${mongo_data:-$mongo_dir/data}
    mkdir -p "$mongo_data"
    mongo_data=$(cd "$mongo_data" && pwd)
    spec="h2:$mongo_data/mongo.mv"
  fi
  mkdir -p "$mongo_dir"
  # Port 0: the server binds a free port itself and prints it, so there is no window in
  # which another process could take it.
  local port=0
  $same_ports && port=$(last_ports mongo)
  launch mongo "$mongo_dir" "-Xmx${DEVSTACK_MONGO_HEAP:-512m}" -Xms64m \
    customer.devstack.MongoServerMain 127.0.0.1 "$port" "$spec"
}

failed() {
  local service=$1 why=$2 dir="$state_dir/$1"
  {
    echo "devstack: $service $why"
    if [[ -s "$dir/postgres.log" ]]; then
      echo "---- last lines of $dir/postgres.log"
      tail -n 20 "$dir/postgres.log"
    fi
    if [[ -s "$dir/stdout.log" ]]; then
      echo "---- last lines of $dir/stdout.log"
      tail -n 30 "$dir/stdout.log"
    fi
    if grep -qE '^\[[^]]*\] (ERROR|FATAL)' "$dir/server.log" 2>/dev/null; then
      echo "---- last errors in $dir/server.log"
      grep -E -A3 '^\[[^]]*\] (ERROR|FATAL)' "$dir/server.log" | tail -n 30
    fi
  } >&2
  stop_ours
  exit 1
}

# Stops what this call started; a server started earlier with --only keeps running.
stop_ours() {
  local service want
  for service in kafka mongo; do
    want="want_$service"
    ${!want} || continue
    "$here/stop.sh" --state-dir "$state_dir" --only "$service" >/dev/null 2>&1 || true
  done
}

interrupted() {
  echo "devstack: start-up interrupted; stopping what was started" >&2
  stop_ours
  exit 130
}

# Interrupted half-way: leave nothing running behind.
trap interrupted INT TERM HUP
# Kafka first: it takes longest, and the ferretdb backend waits for PostgreSQL meanwhile.
$want_kafka && start_kafka
$want_mongo && start_mongo

kafka_ready=false
mongo_ready=false
$want_kafka || kafka_ready=true
$want_mongo || mongo_ready=true
mongo_port=""
deadline=$(($(date +%s) + timeout_s))
while ! $kafka_ready || ! $mongo_ready; do
  if ! $mongo_ready && [[ "$mongo_backend" == ferretdb ]]; then
    if devstack_mongo_ping 127.0.0.1 "$ferretdb_port"; then
      mongo_port=$ferretdb_port
      mongo_ready=true
    elif ! devstack_running_pid mongo >/dev/null; then
      failed mongo "(FerretDB) exited during start-up"
    elif ! devstack_running_pid mongo-pg >/dev/null; then
      failed mongo "(PostgreSQL) exited during start-up"
    fi
  elif ! $mongo_ready; then
    line=$(grep -m1 '^listening on ' "$mongo_dir/stdout.log" 2>/dev/null || true)
    if [[ -n "$line" ]]; then
      mongo_port=$(sed -E 's/^listening on [^ ]*:([0-9]+) .*/\1/' <<<"$line")
      mongo_ready=true
    elif ! devstack_running_pid mongo >/dev/null; then
      failed mongo "exited during start-up"
    fi
  fi
  if ! $kafka_ready; then
    if grep -q '^ready on ' "$kafka_dir/stdout.log" 2>/dev/null; then
      kafka_ready=true
    elif ! devstack_running_pid kafka >/dev/null; then
      # The ports were free when picked but another process may have taken one since; the
      # same ports again would meet the same taker.
      if ! $same_ports && ((kafka_attempts < 3)) && grep -qs 'Address already in use' \
        "$kafka_dir/stdout.log" "$kafka_dir/server.log"; then
        start_kafka
      else
        failed kafka "exited during start-up"
      fi
    fi
  fi
  if (($(date +%s) >= deadline)); then
    if ! $mongo_ready; then
      $kafka_ready || echo "devstack: kafka did not answer a metadata request within ${timeout_s}s either" >&2
      failed mongo "did not report listening within ${timeout_s}s"
    fi
    failed kafka "did not answer a metadata request within ${timeout_s}s"
  fi
  sleep 0.1
done

if $want_kafka; then
  printf 'DEVSTACK_KAFKA_BROKERS=127.0.0.1:%s\n' "$kafka_port" >"$(devstack_env_file kafka)"
  echo "$kafka_port $controller_port" >"$state_dir/kafka.ports"
fi
if $want_mongo; then
  printf 'DEVSTACK_MONGO_HOST=127.0.0.1\nDEVSTACK_MONGO_PORT=%s\nDEVSTACK_MONGO_BACKEND=%s\n' \
    "$mongo_port" "$mongo_backend" >"$(devstack_env_file mongo)"
  echo "$mongo_port${pg_port:+ $pg_port}" >"$state_dir/mongo.ports"
fi
devstack_write_env

elapsed_ms=$((($(date +%s%N) - started_at) / 1000000))
if $want_kafka; then
  echo "kafka: broker 127.0.0.1:$kafka_port (controller 127.0.0.1:$controller_port)," \
    "pid $(cat "$(devstack_pid_file kafka)"), log $kafka_dir/server.log"
fi
if $want_mongo; then
  if [[ "$mongo_backend" == ferretdb ]]; then
    echo "mongo: 127.0.0.1:$mongo_port, backend ferretdb (PostgreSQL 127.0.0.1:$pg_port, data in" \
      "$mongo_data), pids $(cat "$(devstack_pid_file mongo)") and" \
      "$(cat "$(devstack_pid_file mongo-pg)"), logs $mongo_dir/stdout.log and $mongo_dir/postgres.log"
  else
    echo "mongo: 127.0.0.1:$mongo_port, backend $mongo_backend${mongo_data:+ in $mongo_data}," \
      "pid $(cat "$(devstack_pid_file mongo)"), log $mongo_dir/server.log"
  fi
fi
echo "env:   $state_dir/env (ready after ${elapsed_ms} ms)"
