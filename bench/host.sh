# Sourced by the benchmarks: a release host of nginx serving a folder, on
# loopback and from behind a 25 MB/s link.
#
#   bench_host_start <work> <www>
#       starts nginx (its files under <work>) and sets
#         port             the loopback host's port
#         throttled_url    the base URL of the 25 MB/s host
#         player           the command prefix that reaches the 25 MB/s host
#         link             what the 25 MB/s host is, in words
#       nginx logs each request to <work>/logs/access.log as
#       "<uri> <status> <body bytes sent> <time of its end in seconds>"
#   bench_host_stop
#       stops nginx and removes the link (also on the script's exit: trap it)
#
# The 25 MB/s host is a real link of that rate where the system allows it: the
# launcher runs in a network namespace of its own, joined to nginx by a veth
# pair whose nginx side sends through a token bucket (tc tbf, 200 Mbit/s).
# Elsewhere nginx's limit_rate stands in, which limits each connection on its
# own (and sends each a second's worth at once), not the player's line.

#   bench_work <name> <GiB>
#       makes $work (under $BENCH_TMP, default build/), removed with the host
#       on exit, and stops the script unless its disk has <GiB> free

bench_namespace=larkspur-bench-$$
bench_nginx_pid=

bench_host_stop() {
  if [[ -n $bench_nginx_pid ]]; then
    kill "$bench_nginx_pid" 2>/dev/null && wait "$bench_nginx_pid" 2>/dev/null
    bench_nginx_pid=
  fi
  ip netns del "$bench_namespace" 2>/dev/null || true
  ip link del "lkb$$" 2>/dev/null || true
}

bench_host_start() {  # <work> <www>
  local work=$1 www=$2 throttled_host throttled_rate
  local link_address=10.231.$(($$ % 250)).1 player_address=10.231.$(($$ % 250)).2
  if ip netns add "$bench_namespace" 2>/dev/null &&
     ip link add "lkb$$" type veth peer name "lkp$$" &&
     ip link set "lkp$$" netns "$bench_namespace" &&
     ip addr add "$link_address/24" dev "lkb$$" && ip link set "lkb$$" up &&
     ip netns exec "$bench_namespace" ip addr add "$player_address/24" dev "lkp$$" &&
     ip netns exec "$bench_namespace" ip link set "lkp$$" up &&
     tc qdisc add dev "lkb$$" root tbf rate 200mbit burst 64kb latency 100ms; then
    link="a 200 Mbit/s link (tc tbf)"
    throttled_host=$link_address
    throttled_rate=
    player=(ip netns exec "$bench_namespace")
  else
    link="nginx's limit_rate 25m per connection (no network namespace here)"
    throttled_host=127.0.0.1
    throttled_rate="limit_rate 25m;"
    player=()
  fi

  mkdir -p "$work/logs"
  local attempt user_line throttled_port
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    throttled_port=$((port + 1))
    user_line=
    [[ $(id -u) -eq 0 ]] && user_line="user root;"
    cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  log_format bytes "\$request_uri \$status \$body_bytes_sent \$msec";
  access_log $work/logs/access.log bytes;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/logs/body;
  proxy_temp_path $work/logs/proxy;
  fastcgi_temp_path $work/logs/fastcgi;
  uwsgi_temp_path $work/logs/uwsgi;
  scgi_temp_path $work/logs/scgi;
  server { listen 127.0.0.1:$port; root $www; }
  server { listen $throttled_host:$throttled_port; root $www; $throttled_rate }
}
CONF
    nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
    bench_nginx_pid=$!
    for _ in $(seq 1 50); do
      curl -s -o /dev/null "http://127.0.0.1:$port/VERSION" && break
      sleep 0.1
    done
    curl -s -o /dev/null "http://127.0.0.1:$port/VERSION" && break
    kill "$bench_nginx_pid" 2>/dev/null || true
    wait "$bench_nginx_pid" 2>/dev/null || true
    bench_nginx_pid=
  done
  [[ -n $bench_nginx_pid ]] || { echo "nginx did not start" >&2; return 1; }
  throttled_url=http://$throttled_host:$throttled_port
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_of() { tr ' ' '\n' <<<"$1" | grep . | median; }

bench_work() {  # <name> <GiB>
  work=$(mktemp -d "${BENCH_TMP:-$top/build}/bench-$1.XXXXXX")
  trap 'bench_host_stop; rm -rf "$work"' EXIT
  local available_kib
  available_kib=$(df --output=avail -k "$work" | tail -1)
  if ((available_kib < $2 * 1024 * 1024)); then
    echo "run.sh: $work has $((available_kib / 1024)) MiB free, needs $(($2 * 1024))" >&2
    exit 1
  fi
}
