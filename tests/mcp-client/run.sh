#!/bin/sh
# Starts the endpoint program on a free port, runs the SDK client against it, stops the program.
#   run.sh <server program> <folder holding node_modules>
set -eu
server=$1
modules=$2
here=$(cd "$(dirname "$0")" && pwd)
token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
out=$(mktemp)
COBALTMERE_MCP_TEST_TOKEN=$token "$server" "$port" >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q listening "$out" && break
  sleep 0.05
done
grep -q listening "$out"
cp "$here/client.mjs" "$modules/client.mjs"
node "$modules/client.mjs" "$port" "$token"
