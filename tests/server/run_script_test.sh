#!/bin/sh
# tools/run.sh in a scratch folder, with a stand-in for the server that records its
# arguments: the first run makes var/ with a private users file and shows the password
# once; a second run keeps the files and shows nothing.
set -e
root=${1:?usage: run_script_test.sh repository-root}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/etc"
cp "$root/etc/velmo.conf" "$scratch/etc/"
cat > "$scratch/server" <<'STUB'
#!/bin/sh
echo "$@" > started-with
STUB
chmod +x "$scratch/server"
cd "$scratch"

fail() { echo "FAIL: $*" >&2; exit 1; }

first=$("$root/tools/run.sh" ./server)
[ "$(cat started-with)" = "--CONFIG_FILE=etc/velmo.conf" ] || fail "arguments: $(cat started-with)"
[ -d var/data ] || fail "no var/data"
[ "$(stat -c %a var/users)" = 600 ] || fail "users file mode $(stat -c %a var/users)"
line=$(cat var/users)
password=${line#admin:all:}
[ "$line" = "admin:all:$password" ] || fail "users line: $line"
[ ${#password} -eq 36 ] || fail "password length ${#password}"
echo "$first" | grep -q "password $password" || fail "password not shown: $first"
[ "$(cat var/ip_ranges)" = "127.0.0.1:all" ] || fail "ranges: $(cat var/ip_ranges)"
grep -q '^USERS=../users$' etc/velmo.conf || fail "configuration does not name var/users"

second=$("$root/tools/run.sh" ./server)
[ -z "$second" ] || fail "second run printed: $second"
[ "$(cat var/users)" = "$line" ] || fail "users file changed"

rm var/users
"$root/tools/run.sh" ./server > /dev/null
[ "$(cat var/users)" != "$line" ] || fail "the same password twice"
echo "run.sh: all checks passed"
