# Shared pieces of the benchmark scripts (source it): a throwaway nginx serving a 1 KiB static
# file, and wrk runs reduced to their figures.

# bench_nginx_start DIR PORT: nginx with its own prefix in DIR, listening on 127.0.0.1:PORT and
# serving DIR/html/bench.json (1,024 bytes) until bench_nginx_stop; waits until it answers.
# Sets BENCH_NGINX_PID.
bench_nginx_start() {
  local dir=$1 port=$2 user_line=""
  mkdir -p "$dir/html" "$dir/logs"
  head -c 1023 /dev/zero | tr '\0' 'x' >"$dir/html/bench.json"
  echo >>"$dir/html/bench.json"
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/html;
    location / { default_type application/json; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  BENCH_NGINX_PID=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/bench.json" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "bench: nginx did not start" >&2
  return 1
}

bench_nginx_stop() {
  if [ -n "${BENCH_NGINX_PID:-}" ]; then
    kill "$BENCH_NGINX_PID" 2>/dev/null || true
    wait "$BENCH_NGINX_PID" 2>/dev/null || true
    BENCH_NGINX_PID=""
  fi
}

# bench_wrk THREADS CONNS DURATION URL [wrk options...]: one wrk run; prints
# "requests/s p99 non-2xx requests", p99 as wrk writes it (1.23ms, 456.00us, 1.02s).
bench_wrk() {
  local threads=$1 conns=$2 duration=$3 url=$4 out
  shift 4
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url" 2>&1) || true
  awk '/^Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = $2 }
       /Non-2xx or 3xx responses:/ { bad = $NF }
       / requests in / { n = $1 }
       END { printf "%s %s %s %s\n", (rps == "" ? 0 : rps), (p99 == "" ? "-" : p99), bad + 0,
             n + 0 }' \
    <<<"$out"
}

# bench_cpu_us PID...: CPU time (user and system, microseconds) used so far by the processes
# and their child processes (nginx's workers are children of its master).
bench_cpu_us() {
  local pids=("$@") p total=0 ticks
  for p in "$@"; do
    pids+=($(ps -o pid= --ppid "$p" 2>/dev/null || true))
  done
  for p in "${pids[@]}"; do
    ticks=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + ticks))
  done
  echo $((total * 1000000 / $(getconf CLK_TCK)))
}

# bench_median: of lines whose first field is a number, the median line.
bench_median() { sort -n -k1,1 | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'; }

# bench_ms TIME: a wrk time (us, ms, s) in milliseconds.
bench_ms() {
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) printf "%.2f", substr(t, 1, length(t) - 2) / 1000
    else if (t ~ /ms$/) printf "%.2f", substr(t, 1, length(t) - 2)
    else if (t ~ /s$/) printf "%.2f", substr(t, 1, length(t) - 1) * 1000
    else printf "%s", t }'
}

# bench_load: "load 12.3 on 16 CPUs", for the headings.
bench_load() { echo "load $(cut -d' ' -f1 /proc/loadavg) on $(nproc) CPUs"; }
