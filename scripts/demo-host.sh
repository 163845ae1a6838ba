#!/usr/bin/env bash
# The demo's release host: nginx on 127.0.0.1:28411 (the port the demo
# preset builds into the launcher) serving build/demo/host/www.
#
#   scripts/demo-host.sh start   starts it unless it runs; says which
#   scripts/demo-host.sh stop    stops it
#
# It serves VERSION and <version>/ (windows.zip, manifest.json and its
# signature) as published by scripts/demo-release.sh, and launcher/latest.json, a launcher-update
# manifest naming the launcher's own version, so that the start-up check
# finds no update. Release archives go out at 25 MB/s at most (an nginx rate
# limit), as from a real host over a fast home connection, so that the
# download, its speed and the time left can be watched.
#
# The tests run it on a host of their own:
#   LARKSPUR_DEMO_BUILD   the build whose launcher version the manifest names
#                         (default build/demo)
#   LARKSPUR_DEMO_HOST    the host's folder (default <build>/host)
#   LARKSPUR_DEMO_PORT    its port (default 28411)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LARKSPUR_DEMO_BUILD:-$top/build/demo}
host=${LARKSPUR_DEMO_HOST:-$build/host}
port=${LARKSPUR_DEMO_PORT:-28411}
download_rate=25m
nginx=/usr/sbin/nginx

running() {
  [[ -f $host/nginx.pid ]] && kill -0 "$(cat "$host/nginx.pid")" 2>/dev/null
}

answers() {
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/VERSION"
}

write_manifest() {
  local version
  version=$(sed -n 's/^inline constexpr std::string_view VERSION = "\(.*\)";$/\1/p' \
    "$build/generated/build_config.hpp")
  mkdir -p "$host/www/launcher"
  cat >"$host/www/launcher/latest.json" <<JSON
{"version": "$version", "notes": "The launcher as built: nothing newer.",
 "url": "http://127.0.0.1:$port/launcher/larkspur-launcher-$version", "signature": "bm8gcGFja2FnZSBpcyBwdWJsaXNoZWQ="}
JSON
}

start() {
  if running; then
    echo "demo release host already runs on http://127.0.0.1:$port/"
    return 0
  fi
  mkdir -p "$host/www" "$host/temp"
  write_manifest
  cat >"$host/nginx.conf" <<CONF
daemon on;
master_process off;
pid $host/nginx.pid;
error_log $host/error.log;
events { worker_connections 64; }
http {
    access_log $host/access.log;
    client_body_temp_path $host/temp/body;
    proxy_temp_path $host/temp/proxy;
    fastcgi_temp_path $host/temp/fastcgi;
    uwsgi_temp_path $host/temp/uwsgi;
    scgi_temp_path $host/temp/scgi;
    types { application/zip zip; application/json json; }
    default_type text/plain;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        root $host/www;
        location ~ \.zip\$ { limit_rate $download_rate; }
    }
}
CONF
  if ! "$nginx" -q -p "$host" -c "$host/nginx.conf" 2>"$host/start.log"; then
    echo "the demo release host could not start on 127.0.0.1:$port:" >&2
    cat "$host/start.log" >&2
    exit 1
  fi
  for _ in $(seq 50); do answers && break; sleep 0.1; done
  echo "demo release host: http://127.0.0.1:$port/ (serving $host/www)"
}

stop() {
  if running; then
    kill "$(cat "$host/nginx.pid")"
    for _ in $(seq 50); do running || break; sleep 0.1; done
    echo "demo release host stopped"
  fi
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
