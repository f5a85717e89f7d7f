#!/bin/sh
# Starts the endpoint program over an archive imported from a generated backup, with one
# connection per combination of scopes, and runs the SDK client, then the MCP Inspector's
# command-line client, through the eight tools.
#   run-tools.sh <server program> <folder holding node_modules>
set -eu
server=$1
modules=$2
here=$(cd "$(dirname "$0")" && pwd)
token() { od -An -N32 -tx1 /dev/urandom | tr -d ' \n'; }
text=$(token)
none=$(token)
files=$(token)
both=$(token)
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
work=$(mktemp -d)
COBALTMERE_MCP_TEST_TOKEN=$text COBALTMERE_MCP_TEST_TOKEN_NONE=$none COBALTMERE_MCP_TEST_TOKEN_FILES=$files \
  COBALTMERE_MCP_TEST_TOKEN_BOTH=$both "$server" "$port" "$work" >"$work/out" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
# Writing and importing the backup takes a few seconds before the endpoint listens.
for _ in $(seq 1200); do
  grep -q listening "$work/out" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
grep -q listening "$work/out" || { cat "$work/out"; echo "the endpoint did not start"; exit 1; }
hidden=$(sed -n 's/^hidden conversation //p' "$work/out")
cp "$here/tools.mjs" "$here/inspector.mjs" "$modules/"
node "$modules/tools.mjs" "$port" "$text" "$none" "$files" "$both" "$hidden"
node "$modules/inspector.mjs" "$port" "$text" "$none" "$both" "$hidden"
