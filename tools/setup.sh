#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need, when any
# is missing. raptor2-utils gives the benchmarks `rapper`.
set -e
packages="libdb5.3-dev libraptor2-dev raptor2-utils libgtest-dev cmake ninja-build g++"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "Missing packages:$missing"
  echo "Install them with: sudo apt-get update && sudo apt-get install -y$missing"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y $missing || { apt-get update && apt-get install -y $missing; }
