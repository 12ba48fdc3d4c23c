#!/bin/sh
# Runs the server in the foreground on etc/velmo.conf, with data and access files under
# var/. On first use it makes them: a users file readable only by its owner, holding
# the user admin with a random password, which is shown here once and never logged,
# and an IP-ranges file that gives loopback clients every right.
set -e
binary=${1:?usage: tools/run.sh path/to/velmo}
mkdir -p var/data
if [ ! -f var/users ]; then
  password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
  if [ ${#password} -ne 36 ]; then
    echo "Cannot read /dev/urandom for the admin password." >&2
    exit 1
  fi
  (umask 077 && printf 'admin:all:%s\n' "$password" > var/users.new)
  chmod 600 var/users.new
  mv var/users.new var/users
  echo "Made var/users with the user admin and the password $password"
  echo "(shown only now; it stays in var/users, readable by you alone)."
fi
[ -f var/ip_ranges ] || printf '127.0.0.1:all\n' > var/ip_ranges
exec "$binary" --CONFIG_FILE=etc/velmo.conf
