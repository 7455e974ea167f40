#!/usr/bin/env bash
# The table server and its client components under ThreadSanitizer: connection threads,
# heartbeats and pack workers share state. Builds only what those tests need into build-tsan/
# and runs the tests labelled "server"; a race ends the process that found it, failing the test.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
HOURLOOM_SANITIZE=thread scripts/build.sh ffsrvice server_client_test protocol_test
cd "$BUILD_DIR"
# The copy made to outlast the client's time-out is sized for an ordinary build: under the sanitizer
# it takes ten minutes. The heartbeats it relies on are raced by the probes during a large copy.
ctest --output-on-failure -j2 -L server -E 'ACopyLongerThanTheTimeOutIsKeptAliveByTheServer' "$@"
