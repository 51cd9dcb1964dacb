#!/usr/bin/env bash
# Fetches the Kafka broker and the MongoDB wire-protocol server from Maven Central and builds
# our launchers, into tools/devstack/target. Does nothing when target already matches pom.xml
# and the sources, so it is cheap to call before every start. Safe to run concurrently.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
target="$here/target"
stamp="$target/devstack.stamp"

die() {
  echo "devstack fetch: $*" >&2
  exit 1
}

command -v java >/dev/null || die "java not found (Java 17 or newer is needed)"
command -v mvn >/dev/null || die "mvn not found (install Maven)"

# What the build output depends on; any change here triggers a rebuild. The JDK is part of it
# because the class-data archive below only fits the JDK that wrote it.
fingerprint() {
  (
    cd "$here"
    java -version 2>&1
    find pom.xml src -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  ) | sha256sum | cut -d' ' -f1
}

# Complete means: built from these inputs, and every jar the build copied is still there.
is_complete() {
  [[ -f "$stamp" && -f "$target/devstack-1.jar" && -f "$target/lib.list" ]] || return 1
  [[ "$(cat "$stamp")" == "$(fingerprint)" ]] || return 1
  local jar
  while IFS= read -r jar; do
    [[ -f "$target/lib/$jar" ]] || return 1
  done <"$target/lib.list"
}

mkdir -p "$target"
exec 9>"$target/.fetch.lock"
flock 9

if is_complete; then
  exit 0
fi

rm -f "$stamp"
rm -rf "${target:?}/lib"
log="$target/maven.log"
read -r -a extra_args <<<"${DEVSTACK_MAVEN_ARGS:-}"
mvn_args=(-B -q -f "$here/pom.xml" "${extra_args[@]}" package)
# Offline first: with a warm local repository this needs no network at all.
if ! mvn -o "${mvn_args[@]}" >"$log" 2>&1; then
  if ! mvn "${mvn_args[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "Maven build failed; full output in $log"
  fi
fi

(cd "$target/lib" && ls -1) >"$target/lib.list"

# One throw-away broker run records the classes Kafka loads into a class-data archive, which
# later starts map instead of parsing hundreds of jar entries again: about a second less per
# start. Best effort: without the archive the broker starts all the same, only slower.
rm -f "$target/kafka.jsa" "$target/kafka.jsa.tmp"
warmup=$(mktemp -d)
if DEVSTACK_SKIP_FETCH=1 DEVSTACK_KAFKA_ARCHIVE_DUMP="$target/kafka.jsa.tmp" \
  "$here/start.sh" --state-dir "$warmup" --only kafka >"$target/warmup.log" 2>&1 &&
  DEVSTACK_STOP_TIMEOUT=120 "$here/stop.sh" --state-dir "$warmup" >>"$target/warmup.log" 2>&1 &&
  ! grep -q 'killing it' "$target/warmup.log" && [[ -s "$target/kafka.jsa.tmp" ]]; then
  mv -f "$target/kafka.jsa.tmp" "$target/kafka.jsa"
else
  "$here/stop.sh" --state-dir "$warmup" >/dev/null 2>&1 || true
  rm -f "$target/kafka.jsa.tmp"
  echo "devstack fetch: no class-data archive for Kafka (see $target/warmup.log); starts will be slower" >&2
fi
rm -rf "$warmup"

fingerprint >"$stamp"
