#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local stack need, only those
# that are missing, quietly. Runs as root on a fresh Debian 12 machine (sudo otherwise).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache make git python3 openssl curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libvalijson-dev
  libcurl4-openssl-dev libssl-dev libmongoc-dev libbson-dev librdkafka-dev libfmt-dev
  libgtest-dev libgmock-dev prometheus-cpp-dev wrk
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  clang-16 libclang-rt-16-dev
  openjdk-17-jdk-headless maven
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Java and Maven may come from elsewhere than Debian's packages; what matters is that they run.
if command -v java >/dev/null 2>&1; then
  missing=("${missing[@]/openjdk-17-jdk-headless/}")
fi
if command -v mvn >/dev/null 2>&1; then missing=("${missing[@]/maven/}"); fi
read -r -a missing <<<"${missing[*]:-}"

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
