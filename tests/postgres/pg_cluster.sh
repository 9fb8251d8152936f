#!/bin/sh
# A throw-away PostgreSQL 15 cluster for the tests, on 127.0.0.1 only.
#   pg_cluster.sh setup STATE   initdb, certificates, roles, start; writes STATE
#   pg_cluster.sh cleanup STATE stops the server and removes its folder
# STATE is a file of KEY=VALUE lines that the tests read; it holds
# PG_ABSENT=1 when PostgreSQL is not installed (the tests then skip, or fail
# in CI). The server refuses to run as root, so it runs as `postgres`.
#
# Roles (database zeqdb): zeq_scram (scram-sha-256), zeq_md5 (md5),
# zeq_password (the cleartext `password` method), zeq_timeout (scram, with
# statement_timeout set). The superuser postgres connects only over the
# Unix socket in PG_SOCKET_DIR.
set -eu
action=$1
state=$2
bin=${ZEQ_PG_BIN:-/usr/lib/postgresql/15/bin}
here=$(cd "$(dirname "$0")" && pwd)

if [ "$action" = cleanup ]; then
  [ -f "$state" ] || exit 0
  dir=$(sed -n 's/^PG_DIR=//p' "$state")
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
  fi
  rm -f "$state"
  exit 0
fi

if [ ! -x "$bin/initdb" ] || ! id postgres >/dev/null 2>&1; then
  echo "PG_ABSENT=1" >"$state"
  exit 0
fi

dir=$(mktemp -d /tmp/zeq_pg.XXXXXX)
chmod 755 "$dir"
# Until the server is up the state names only the folder, so that a cleanup
# after a failed setup still stops and removes what was made.
printf 'PG_ABSENT=1\nPG_DIR=%s\n' "$dir" >"$state"
sh "$here/make_certs.sh" "$dir/certs"
chown -R postgres "$dir"
runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=reject \
  -E UTF8 --locale=C >"$dir/initdb.log" 2>&1
cp "$dir/certs/leaf.pem" "$dir/data/server.crt"
cp "$dir/certs/leaf.key" "$dir/data/server.key"
chown postgres "$dir/data/server.crt" "$dir/data/server.key"
chmod 600 "$dir/data/server.key"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
password_encryption = 'scram-sha-256'
fsync = off
max_connections = 60
CONF
cat >"$dir/data/pg_hba.conf" <<HBA
local all postgres trust
hostssl zeqdb zeq_scram 127.0.0.1/32 scram-sha-256
host zeqdb zeq_scram 127.0.0.1/32 scram-sha-256
host zeqdb zeq_md5 127.0.0.1/32 md5
host zeqdb zeq_password 127.0.0.1/32 password
host zeqdb zeq_timeout 127.0.0.1/32 scram-sha-256
host all all 127.0.0.1/32 reject
HBA
runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w start >/dev/null
psql="psql -X -q -v ON_ERROR_STOP=1 -h $dir -p $port -U postgres"
$psql -d postgres <<SQL
CREATE ROLE zeq_scram LOGIN PASSWORD 'scram pass';
CREATE ROLE zeq_password LOGIN PASSWORD 'clear pass';
CREATE ROLE zeq_timeout LOGIN PASSWORD 'timeout pass';
ALTER ROLE zeq_timeout SET statement_timeout = '500ms';
SET password_encryption = 'md5';
CREATE ROLE zeq_md5 LOGIN PASSWORD 'md5 pass';
CREATE DATABASE zeqdb OWNER zeq_scram;
SQL
$psql -d zeqdb -c "GRANT USAGE ON SCHEMA public TO zeq_md5, zeq_password, zeq_timeout"
cat >"$state" <<STATE
PG_ABSENT=0
PG_DIR=$dir
PG_SOCKET_DIR=$dir
PG_PORT=$port
PG_BIN=$bin
PG_CA=$dir/certs/ca.pem
PG_OTHER_CA=$dir/certs/other_ca.pem
PG_DATABASE=zeqdb
PG_SCRAM_USER=zeq_scram
PG_SCRAM_PASSWORD=scram pass
PG_MD5_USER=zeq_md5
PG_MD5_PASSWORD=md5 pass
PG_PASSWORD_USER=zeq_password
PG_PASSWORD_PASSWORD=clear pass
PG_TIMEOUT_USER=zeq_timeout
PG_TIMEOUT_PASSWORD=timeout pass
STATE
