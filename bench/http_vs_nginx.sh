#!/usr/bin/env bash
# Requests/s and p99 latency of the service's cheapest replies (a preflight and a 404) next to
# nginx serving a small static file on loopback, measured with wrk in the same run.
#   bench/http_vs_nginx.sh [BUILD_DIR]   (default: build/bench, built with the "bench" preset)
# Goal: chancela at least 0.8 of nginx's requests/s.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/service.sh
build="${1:-build/bench}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ ! -x "$build/src/main/chancela" ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target chancela
fi

work=$(mktemp -d)
cleanup() {
    [ -n "${service:-}" ] && kill -INT "$service" 2>/dev/null || true
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# nginx: one worker per core, as the service has, serving 0-byte-ish static content.
mkdir -p "$work/www"
printf 'ok' >"$work/www/index.html"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    server {
        listen 127.0.0.1:60399;
        root $work/www;
    }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf"

start_service "$build"

cat >"$work/preflight.lua" <<'LUA'
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "https://loja.example"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"
LUA

# Prints "requests/s p99_ms" for one wrk run.
measure() {
    wrk -t2 -c"$connections" -d"$duration" --latency "$@" 2>/dev/null | awk '
        /Requests\/sec/ { rps = $2 }
        /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }; p99 = v }
        END { printf "%.0f %.2f\n", rps, p99 }'
}

read -r n_rps n_p99 < <(measure http://127.0.0.1:60399/index.html)
read -r p_rps p_p99 < <(measure -s "$work/preflight.lua" http://127.0.0.1:60320/sign_pdf)
read -r f_rps f_p99 < <(measure -H "Origin: https://loja.example" http://127.0.0.1:60320/nada)

printf '%-28s %12s %10s %8s\n' "target" "requests/s" "p99 ms" "ratio"
printf '%-28s %12s %10s %8s\n' "nginx static file" "$n_rps" "$n_p99" "1.00"
printf '%-28s %12s %10s %8.2f\n' "chancela preflight" "$p_rps" "$p_p99" "$(echo "$p_rps / $n_rps" | bc -l)"
printf '%-28s %12s %10s %8.2f\n' "chancela 404" "$f_rps" "$f_p99" "$(echo "$f_rps / $n_rps" | bc -l)"
