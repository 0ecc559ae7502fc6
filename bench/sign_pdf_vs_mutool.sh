#!/usr/bin/env bash
# PDF signing with a 2048-bit SoftHSM key, server side and through HTTP, next to, in the same run:
#   (a) its floor: Base64 decoding and encoding of the file, SHA-256 of the file, and the token
#       work every request makes in its required order: the discovery probe over the service's
#       module list (load, initialise, slot list, finalise, unload for each module up to the one
#       with a token), then the signing context (load, initialise), lookup and login, one
#       signature and the release of both; "server side / floor" is our own overhead;
#   (b) mutool sign (MuPDF) signing a copy of the same file that has an empty signature field,
#       with the same key from a PKCS#12;
#   (c) the exchange alone (HttpExchange): the same client and request against a server in the
#       benchmark that reads it as the service does and answers at once with the service's reply
#       for that file, so that what the service adds around its back end shows on its own.
# Files of about 2 KB, 1 MB with about 4,000 small objects, and 1.5 MB of images
# (make_sign_pdf_inputs.py). Also the service's resident memory while it signs them.
#   bench/sign_pdf_vs_mutool.sh [BUILD_DIR]   (default: build/bench, built with the "bench" preset)
# The server side also in the PAdES-B-B and AD-RB profiles (the token signs the signed attributes).
# Goals, for every size: through HTTP within 1.25x the server side; the server side within 2x the
# floor; the large file in a profile within 1.1x the default form's server side; mutool / through HTTP reported (aim: 3x or more on the large file). The service's peak
# resident memory while signing the large file, less its peak for the small one, within 4x the
# large file's size.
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
# (modules loaded, threads and arenas in use), then over four of the large one, then over four of
# the medium one (the peak is set back to the resident size before each of these two, where the
# kernel allows it).
python3 -c '
import base64, json, sys
for size in ("small", "medium", "large"):
    pdf = open("%s/pdf/%s.pdf" % (sys.argv[1], size), "rb").read()
    json.dump({"serial": sys.argv[2], "frase": base64.b64encode(pdf).decode()},
              open("%s/%s.json" % (sys.argv[1], size), "w"))
' "$work" "$serial"
resident() { awk -v key="$1" '$1 == key":" {print $2}' "/proc/$service/status"; }
reset_peak() { echo 5 >"/proc/$service/clear_refs" 2>/dev/null || true; }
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
reset_peak
sign_four large
rss_large=$(resident VmHWM)
reset_peak
sign_four medium
rss_medium=$(resident VmHWM)

# The repetitions of all benchmarks run interleaved in random order, so that a slow spell of the
# machine falls on every figure alike rather than on the ratio of two of them.
"$build/bench/pdf_sign_bench" --benchmark_repetitions="$runs" --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$work/bench.json" >/dev/null 2>&1

python3 - "$work" "$runs" "$rss_before" "$rss_small" "$rss_medium" "$rss_large" <<'PY'
import json, os, statistics, subprocess, sys, time

work, runs = sys.argv[1], int(sys.argv[2])
rss_before, rss_small, rss_medium, rss_large = (int(kb) * 1024 for kb in sys.argv[3:7])
sizes = ('small', 'medium', 'large')
medians = {}
for b in json.load(open(os.path.join(work, 'bench.json')))['benchmarks']:
    if b.get('aggregate_name') == 'median':
        name, size, *profile = b['run_name'].split('/')
        if name == 'ServerSideProfile':
            name = ('PAdES-B-B', 'AD-RB')[int(profile[0])]
        medians[(name, sizes[int(size)])] = b['real_time']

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

file_bytes = {s: os.path.getsize(os.path.join(work, 'pdf', s + '.pdf')) for s in sizes}
for size in sizes:
    medians[('mutool', size)] = mutool(size)
print('median ms          %10s %10s %10s' % sizes)
for name in ('Floor', 'ServerSide', 'PAdES-B-B', 'AD-RB', 'Http', 'HttpExchange', 'mutool',
             'PrepareUpdate', 'Base64Decode'):
    print('%-18s %10.2f %10.2f %10.2f' % ((name,) + tuple(medians[(name, s)] for s in sizes)))
print('file sizes: ' + ', '.join('%s %d bytes' % (s, file_bytes[s]) for s in sizes))
for size in sizes:
    print('%-6s Http / ServerSide = %.2fx (goal <= 1.25), ServerSide / Floor = %.2fx (goal <= 2),'
          ' mutool / Http = %.1fx%s' % (
              size, medians[('Http', size)] / medians[('ServerSide', size)],
              medians[('ServerSide', size)] / medians[('Floor', size)],
              medians[('mutool', size)] / medians[('Http', size)],
              ' (aim >= 3)' if size == 'large' else ''))
print('server side in a profile / default: ' + ', '.join(
    '%s %s %.2fx' % (p, s, medians[(p, s)] / medians[('ServerSide', s)])
    for p in ('PAdES-B-B', 'AD-RB') for s in sizes) + ' (goal for large <= 1.1)')
def around(size):
    return medians[('Http', size)] - medians[('ServerSide', size)] - medians[('HttpExchange', size)]
print('service around its back end (Http - ServerSide - HttpExchange): ' +
      ', '.join('%s %.2f ms' % (s, around(s)) for s in sizes))
print('PDF work without Base64: ' + ', '.join(
    '%s %.3f ms' % (s, medians[('PrepareUpdate', s)] - medians[('Base64Decode', s)]) for s in sizes))
mb = 1024 * 1024
print('service resident memory: %.1f MB before any request; peak %.1f MB signing the small file,'
      ' %.1f MB the medium one, %.1f MB the large one' % (
          rss_before / mb, rss_small / mb, rss_medium / mb, rss_large / mb))
print('  large file: peak less the small-file peak %.1fx the file (goal <= 4);'
      ' peak less the pre-request size %.1fx' % ((rss_large - rss_small) / file_bytes['large'],
                                                 (rss_large - rss_before) / file_bytes['large']))
PY
