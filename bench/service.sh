# Sourced by the benchmark scripts (run from the repository's root).
# start_service BUILD [NAME=VALUE ...]: starts that build's service in the background with the
# given environment, its pid in $service, and returns once it accepts connections.
start_service() {
    local build=$1
    shift
    env "$@" "$build/src/main/chancela" >/dev/null 2>&1 &
    service=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null http://127.0.0.1:60320/ && return 0
        sleep 0.05
    done
    echo "service did not start" >&2
    exit 1
}
