#!/usr/bin/env bash
# Checks that the stack works end to end: starts it in a temporary state directory, creates
# and lists a topic with Kafka's own tools, makes sure a topic is never created implicitly,
# pings the MongoDB server over the wire, and stops the stack again, checking that no server
# is left. Exits non-zero with the reason on the first failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state_dir=$(mktemp -d "${TMPDIR:-/tmp}/devstack-smoke.XXXXXX")
cleanup() {
  "$here/stop.sh" --state-dir "$state_dir" >/dev/null 2>&1 || true
  rm -rf "$state_dir"
}
trap cleanup EXIT

fail() {
  echo "smoke: FAIL: $*" >&2
  exit 1
}

"$here/start.sh" --state-dir "$state_dir"
# shellcheck disable=SC1091
source "$state_dir/env"
kafka_pid=$(<"$state_dir/kafka.pid")
mongo_pid=$(<"$state_dir/mongo.pid")

tool() {
  java -Dlog4j2.configurationFile="$here/config/log4j2.xml" \
    -Ddevstack.log.file="$state_dir/tools.log" -cp "$here/target/lib/*" "$@"
}
topics=(org.apache.kafka.tools.TopicCommand --bootstrap-server "$DEVSTACK_KAFKA_BROKERS")

tool "${topics[@]}" --create --topic smoke.created --partitions 2 >/dev/null ||
  fail "creating a topic"
echo probe | tool org.apache.kafka.tools.ConsoleProducer --bootstrap-server \
  "$DEVSTACK_KAFKA_BROKERS" --topic smoke.implicit --command-property max.block.ms=2000 \
  >/dev/null 2>&1 || true
listed=$(tool "${topics[@]}" --list) || fail "listing topics"
grep -qx smoke.created <<<"$listed" || fail "created topic missing from: $listed"
if grep -qx smoke.implicit <<<"$listed"; then
  fail "the broker created a topic on produce; auto.create.topics.enable must be false"
fi
echo "smoke: kafka ok (topics: $(tr '\n' ' ' <<<"$listed"))"

# A hand-made OP_MSG {ping: 1} so that no MongoDB client is needed here.
python3 - "$DEVSTACK_MONGO_HOST" "$DEVSTACK_MONGO_PORT" <<'EOF' || fail "mongo ping"
import socket, struct, sys

def element_int32(name, value):
    return b"\x10" + name.encode() + b"\x00" + struct.pack("<i", value)

def element_str(name, value):
    raw = value.encode() + b"\x00"
    return b"\x02" + name.encode() + b"\x00" + struct.pack("<i", len(raw)) + raw

body = element_int32("ping", 1) + element_str("$db", "admin")
doc = struct.pack("<i", len(body) + 5) + body + b"\x00"
payload = struct.pack("<I", 0) + b"\x00" + doc
message = struct.pack("<iiii", 16 + len(payload), 1, 0, 2013) + payload

with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as conn:
    conn.sendall(message)
    header = b""
    while len(header) < 16:
        chunk = conn.recv(16 - len(header))
        if not chunk:
            sys.exit("connection closed before a reply")
        header += chunk
    length = struct.unpack("<i", header[:4])[0]
    rest = b""
    while len(rest) < length - 16:
        chunk = conn.recv(length - 16 - len(rest))
        if not chunk:
            sys.exit("connection closed mid-reply")
        rest += chunk
ok_double = b"\x01ok\x00" + struct.pack("<d", 1.0)
if ok_double not in rest:
    sys.exit("reply without ok: 1.0: %r" % rest)
EOF
echo "smoke: mongo ok (ping on $DEVSTACK_MONGO_HOST:$DEVSTACK_MONGO_PORT)"

"$here/stop.sh" --state-dir "$state_dir"
for pid in "$kafka_pid" "$mongo_pid"; do
  if [[ -r "/proc/$pid/stat" ]]; then
    state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$pid/stat" 2>/dev/null || echo gone)
    [[ "$state" == Z || "$state" == gone ]] || fail "pid $pid still running after stop.sh"
  fi
done
[[ ! -e "$state_dir/kafka.pid" && ! -e "$state_dir/mongo.pid" ]] || fail "pid files left behind"
echo "smoke: stop ok"
echo "smoke: passed"
