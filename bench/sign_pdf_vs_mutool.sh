#!/usr/bin/env bash
# PDF signing with a 2048-bit SoftHSM key, server side and through HTTP, next to, in the same run:
#   (a) its floor: Base64 decoding and encoding of the file, SHA-256 of the file, and one SoftHSM
#       module load, initialise and signature;
#   (b) mutool sign (MuPDF) signing a copy of the same file that has an empty signature field,
#       with the same key from a PKCS#12.
# Files of about 2 KB and 1.5 MB (make_sign_pdf_inputs.py). Also the service's resident memory
# while it signs the large file.
#   bench/sign_pdf_vs_mutool.sh [BUILD_DIR]   (default: build/bench, built with the "bench" preset)
# Goals: through HTTP at least 5x faster than mutool on both sizes; server side within 3x the
# floor; the PDF work (PrepareUpdate less Base64Decode) about the same for both sizes; the
# service's peak resident memory while signing below 6x the file size.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/service.sh
build="${1:-build/bench}"
runs="${RUNS:-15}"

# The service binds its fixed port: as root, run in a network namespace of our own.
if [ -z "${CHANCELA_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec env CHANCELA_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

if ! command -v mutool >/dev/null; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends mupdf-tools >/dev/null
fi

cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target chancela pdf_sign_bench >/dev/null

work=$(mktemp -d)
cleanup() {
    [ -n "${service:-}" ] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

serial=4A3F01
pin=1234
tests/assinatura/pdf/make_token.sh "$work/token" "$serial" "$pin"
openssl pkcs12 -export -inkey "$work/token/signer.key" -in "$work/token/signer.pem" \
    -out "$work/signer.p12" -passout "pass:$pin"
python3 bench/make_sign_pdf_inputs.py "$work/pdf"
export SOFTHSM2_CONF="$work/token/softhsm2.conf" CHANCELA_PIN_TOKEN="$pin"
export CHANCELA_BENCH_SERIAL="$serial" CHANCELA_BENCH_PDF_DIR="$work/pdf"

start_service "$build"

# Memory: resident size before any request, the peak over four signings of the small file
# (modules loaded, threads and arenas in use), then the peak over four signings of the large one.
python3 -c '
import base64, json, sys
for size in ("small", "large"):
    pdf = open("%s/pdf/%s.pdf" % (sys.argv[1], size), "rb").read()
    json.dump({"serial": sys.argv[2], "frase": base64.b64encode(pdf).decode()},
              open("%s/%s.json" % (sys.argv[1], size), "w"))
' "$work" "$serial"
resident() { awk -v key="$1" '$1 == key":" {print $2}' "/proc/$service/status"; }
sign_four() {
    for _ in 1 2 3 4; do
        status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
            --data-binary "@$work/$1.json" http://127.0.0.1:60320/sign_pdf)
        [ "$status" = 200 ] || { echo "sign_pdf answered $status" >&2; exit 1; }
    done
}
rss_before=$(resident VmRSS)
sign_four small
rss_small=$(resident VmHWM)
sign_four large
rss_large=$(resident VmHWM)

"$build/bench/pdf_sign_bench" --benchmark_repetitions="$runs" --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$work/bench.json" >/dev/null 2>&1

python3 - "$work" "$runs" "$rss_before" "$rss_small" "$rss_large" <<'PY'
import json, os, statistics, subprocess, sys, time

work, runs = sys.argv[1], int(sys.argv[2])
rss_before, rss_small, rss_large = (int(kb) * 1024 for kb in sys.argv[3:6])
medians = {}
for b in json.load(open(os.path.join(work, 'bench.json')))['benchmarks']:
    if b.get('aggregate_name') == 'median':
        name, size = b['run_name'].split('/')[:2]
        medians[(name, 'small' if size == '0' else 'large')] = b['real_time']

def mutool(size):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(['mutool', 'sign', '-P', '1234', '-s', os.path.join(work, 'signer.p12'),
                        '-o', os.path.join(work, 'mutool-out.pdf'),
                        os.path.join(work, 'pdf', size + '-field.pdf'), '6'],
                       check=True, capture_output=True)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)

large_bytes = os.path.getsize(os.path.join(work, 'pdf', 'large.pdf'))
print('median ms          %10s %10s' % ('small', 'large'))
for size in ('small', 'large'):
    medians[('mutool', size)] = mutool(size)
for name in ('Floor', 'ServerSide', 'Http', 'mutool', 'PrepareUpdate', 'Base64Decode'):
    print('%-18s %10.2f %10.2f' % (name, medians[(name, 'small')], medians[(name, 'large')]))
print('file sizes: small %d bytes, large %d bytes' % (
    os.path.getsize(os.path.join(work, 'pdf', 'small.pdf')), large_bytes))
for size in ('small', 'large'):
    print('%s: mutool / Http = %.1fx (goal >= 5), ServerSide / Floor = %.2fx (goal <= 3)' % (
        size, medians[('mutool', size)] / medians[('Http', size)],
        medians[('ServerSide', size)] / medians[('Floor', size)]))
pdf_work = {s: medians[('PrepareUpdate', s)] - medians[('Base64Decode', s)] for s in ('small', 'large')}
print('PDF work without Base64: small %.3f ms, large %.3f ms' % (pdf_work['small'], pdf_work['large']))
mb = 1024 * 1024
print('service resident memory: %.1f MB before any request, peak %.1f MB signing the small file,'
      ' peak %.1f MB signing the large one' % (rss_before / mb, rss_small / mb, rss_large / mb))
print('  large file: peak less the pre-request size %.1fx the file; peak less the small-file peak'
      ' %.1fx the file (goal < 6)' % ((rss_large - rss_before) / large_bytes, (rss_large - rss_small) / large_bytes))
PY
