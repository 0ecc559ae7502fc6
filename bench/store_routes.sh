#!/usr/bin/env bash
# The certificate store routes under load, 8 concurrent clients (wrk, keep-alive):
#   - GET /certificates on store folders of 50, 100, 200 and 400 certificates (PEM files, and
#     200 PKCS #12 files), to see how the listing grows with the store;
#   - POST /sign_challenge and POST /sign_bytes on a 2048-bit key, next to the bare RSA-2048
#     signature of `openssl speed` in the same run (the floor). sign_bytes carries its fixed
#     100 ms pause, so its ceiling is 8 / 0.1 s = 80 requests/s.
#   bench/store_routes.sh [BUILD_DIR]   (default: build/bench, built with the "bench" preset)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/service.sh
build="${1:-build/bench}"
duration="${DURATION:-10s}"
clients=8

# As root, run in a network namespace of our own so that port 60320 is free whatever else runs.
if [ "$(id -u)" -eq 0 ] && [ -z "${STORE_BENCH_ISOLATED:-}" ] && command -v unshare >/dev/null; then
    exec env STORE_BENCH_ISOLATED=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }

if [ ! -x "$build/src/main/chancela" ] || [ ! -x "$build/bench/store_bench" ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target chancela store_bench
fi

work=$(mktemp -d)
cleanup() {
    [ -n "${service:-}" ] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# One key for every certificate: the listing never reads keys, and signing uses the first.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null

# make_store DIR COUNT KIND: COUNT certificates "TITULAR n:<11 digits>" as NAME.crt + NAME.key
# (KIND=pem) or NAME.p12 (KIND=p12), serial n.
make_store() {
    local dir=$1 count=$2 kind=$3
    mkdir -p "$dir/MY"
    for i in $(seq 1 "$count"); do
        local name
        name=$(printf 'c%04d' "$i")
        openssl req -new -x509 -key "$work/key.pem" -days 365 -set_serial "$i" \
            -subj "/CN=TITULAR $i:$(printf '%011d' "$i")" -out "$dir/MY/$name.crt" 2>/dev/null
        if [ "$kind" = p12 ]; then
            openssl pkcs12 -export -in "$dir/MY/$name.crt" -inkey "$work/key.pem" -passout pass: \
                -out "$dir/MY/$name.p12"
            rm "$dir/MY/$name.crt"
        else
            cp "$work/key.pem" "$dir/MY/$name.key"
        fi
    done
}

# One service at a time, on the store folder given.
serve_store() {
    [ -n "${service:-}" ] && { kill -TERM "$service"; wait "$service" || true; }
    start_service "$build" CHANCELA_STORE_DIR="$1"
}

# Prints "requests/s p50_ms p99_ms errors" for one wrk run.
measure() {
    wrk -t2 -c"$clients" -d"$duration" --timeout 60s --latency "$@" 2>/dev/null | awk '
        function ms(v) {
            if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 }
            if (v ~ /ms$/) { sub(/ms/, "", v); return v }
            sub(/s/, "", v); return v * 1000
        }
        /Requests\/sec/ { rps = $2 }
        /^ +50%/ { p50 = ms($2) }
        /^ +99%/ { p99 = ms($2) }
        /Non-2xx/ { errors = $5 }
        END { printf "%.1f %.2f %.2f %d\n", rps, p50, p99, errors }'
}

post_script() { # post_script ROUTE SERIAL FRASE
    cat >"$work/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"serial":"$2","frase":"$3"}'
LUA
    echo "$work/$1.lua"
}

printf '%-34s %12s %9s %9s %7s\n' "route (8 clients)" "requests/s" "p50 ms" "p99 ms" "non-2xx"
row() { printf '%-34s %12s %9s %9s %7s\n' "$1" "$2" "$3" "$4" "$5"; }

for count in 50 100 200 400; do
    make_store "$work/pem$count" "$count" pem
    serve_store "$work/pem$count"
    read -r rps p50 p99 errors < <(measure http://127.0.0.1:60320/certificates)
    row "GET /certificates, $count PEM" "$rps" "$p50" "$p99" "$errors"
done
echo
echo "In process, CPU time per store size (listing, one entry, bare d2i_X509, one challenge):"
for count in 50 100 200 400; do
    CHANCELA_STORE_DIR="$work/pem$count" "$build/bench/store_bench" --benchmark_min_time=1 \
        2>/dev/null | awk -v n="$count" '/^(listing|one_entry|bare_decoding|challenge)/ {
            extra = ""; for (i = 6; i <= NF; i++) if ($i ~ /^per_entry_us=/) { extra = $i; sub(/s$/, "", extra) }
            printf "  %4d certificates  %-14s %10s %-3s %s\n", n, $1, $4, $5, extra }'
done
echo

make_store "$work/p12" 200 p12
serve_store "$work/p12"
read -r rps p50 p99 errors < <(measure http://127.0.0.1:60320/certificates)
row "GET /certificates, 200 PKCS #12" "$rps" "$p50" "$p99" "$errors"

# Signing: a store of one certificate and key (serial 1: store serial text 01).
make_store "$work/one" 1 pem
serve_store "$work/one"
digest=$(printf 'documento' | openssl dgst -sha256 -binary | base64)
read -r c_rps c_p50 c_p99 c_err < <(measure -s "$(post_script challenge 01 desafio)" http://127.0.0.1:60320/sign_challenge)
row "POST /sign_challenge" "$c_rps" "$c_p50" "$c_p99" "$c_err"
read -r b_rps b_p50 b_p99 b_err < <(measure -s "$(post_script bytes 01 "$digest")" http://127.0.0.1:60320/sign_bytes)
row "POST /sign_bytes (100 ms pause)" "$b_rps" "$b_p50" "$b_p99" "$b_err"

floor1=$(openssl speed -seconds 5 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ { print $6 }')
floor2=$(openssl speed -seconds 5 -multi 2 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ { print $6 }')
echo
printf 'openssl speed rsa2048: %s signs/s on one core, %s on two\n' "$floor1" "$floor2"
printf 'sign_challenge / bare RSA on two cores: %.2f\n' "$(echo "$c_rps / $floor2" | bc -l)"
printf 'sign_bytes / its 80 requests/s ceiling: %.2f\n' "$(echo "$b_rps / 80" | bc -l)"
