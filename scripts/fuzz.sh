#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (address and undefined-behaviour sanitizers on)
# in build-fuzz/, then runs each for a while.
#   Usage: scripts/fuzz.sh [SECONDS per target, 60; 0 builds and seeds only] [TARGET...]
#   HOURLOOM_FUZZ_NO_BUILD=1  runs what build-fuzz/ holds, without building (for a second run
#                             beside one that builds)
#   HOURLOOM_FUZZ_FLAGS       more libFuzzer flags, e.g. "-fork=1 -ignore_crashes=1" to go on
#                             past a finding
# Corpora grow in build-fuzz/corpus/TARGET; findings land in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
all=(table_file_fuzz repair_table_fuzz table_blob_write_fuzz wire_frame_fuzz zip_archive_fuzz settings_file_fuzz dictionary_stream_fuzz
     server_request_fuzz client_reply_fuzz discovery_answer_fuzz)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi
# The longest input each target is given: the sample's largest table (with the steps that write
# to it), a frame, an archive of small tables, a settings file, a dictionary, a run of requests or
# replies, a datagram.
declare -A max_len=(
  [table_file_fuzz]=131072 [repair_table_fuzz]=131072 [table_blob_write_fuzz]=131136 [wire_frame_fuzz]=65536 [zip_archive_fuzz]=65536
  [settings_file_fuzz]=4096 [dictionary_stream_fuzz]=4096 [server_request_fuzz]=16384
  [client_reply_fuzz]=16384 [discovery_answer_fuzz]=600
)
if [ "${HOURLOOM_FUZZ_NO_BUILD:-0}" != 1 ]; then
  scripts/setup.sh
  if [ ! -f build-fuzz/build.ninja ]; then
    launcher=()
    if command -v ccache >/dev/null 2>&1; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOURLOOM_FUZZ=ON \
      -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" -DCMAKE_C_FLAGS="-fsanitize=address,undefined" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" "${launcher[@]}"
  fi
  cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
fi
# Seeds: small sample tables, and an archive of them, from the ordinary build's hloomctl; the
# table targets add the same tables with wider record slots, and the targets that speak the
# protocol write their own.
for target in "${targets[@]}"; do mkdir -p "build-fuzz/corpus/$target" "build-fuzz/seeds/$target"; done
mkdir -p build-fuzz/findings
if [ -x build/bin/hloomctl ] && [ -z "$(ls -A build-fuzz/seeds/table_file_fuzz 2>/dev/null)" ]; then
  mkdir -p build-fuzz/seeds/table_file_fuzz build-fuzz/seeds/zip_archive_fuzz build-fuzz/seeds/settings_file_fuzz
  build/bin/hloomctl make-sample build-fuzz/seeds/table_file_fuzz --employees 2 --punches 5 >/dev/null
  zip -q -j build-fuzz/seeds/zip_archive_fuzz/seed.zip build-fuzz/seeds/table_file_fuzz/*.ff2
  # Small archives too, whose every byte the fuzzer can reach: one stored entry, one deflated.
  printf 'x' > build-fuzz/seeds/a.ff2
  (cd build-fuzz/seeds && zip -q -0 zip_archive_fuzz/stored.zip a.ff2 && zip -q zip_archive_fuzz/deflated.zip a.ff2)
  rm build-fuzz/seeds/a.ff2
  printf '[Backup]\nBackupTime=02.30.00\nNextBackup=2016.05.03 02.30.00\nMaxBackups=20\n' \
    > build-fuzz/seeds/settings_file_fuzz/hlmonitor.ini
fi
if [ -d build-fuzz/seeds/repair_table_fuzz ] && [ -z "$(ls -A build-fuzz/seeds/repair_table_fuzz)" ]; then
  cp build-fuzz/seeds/table_file_fuzz/*.ff2 build-fuzz/seeds/repair_table_fuzz/ 2>/dev/null || true
fi
if [ -d build-fuzz/seeds/discovery_answer_fuzz ] && [ -z "$(ls -A build-fuzz/seeds/discovery_answer_fuzz)" ]; then
  printf 'HLF2!HourloomServer@192.168.1.20' > build-fuzz/seeds/discovery_answer_fuzz/answer
fi
# The table targets add tables whose record slots carry a trailer to the sample tables.
for target in table_file_fuzz repair_table_fuzz; do
  if [ -x "build-fuzz/fuzz/$target" ] && [ -d "build-fuzz/seeds/$target" ] &&
     ! ls "build-fuzz/seeds/$target" | grep -q -- '-wide'; then
    HOURLOOM_FUZZ_SEEDS="build-fuzz/seeds/$target" "build-fuzz/fuzz/$target"
  fi
done
for target in table_blob_write_fuzz dictionary_stream_fuzz server_request_fuzz client_reply_fuzz; do
  if [ -x "build-fuzz/fuzz/$target" ] && [ -d "build-fuzz/seeds/$target" ] && [ -z "$(ls -A "build-fuzz/seeds/$target")" ]; then
    HOURLOOM_FUZZ_SEEDS="build-fuzz/seeds/$target" "build-fuzz/fuzz/$target"
  fi
done
[ "$seconds" = 0 ] && exit 0
for target in "${targets[@]}"; do
  echo "== $target ($seconds s)"
  QT_QPA_PLATFORM=offscreen "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]:-65536}" \
    -artifact_prefix="build-fuzz/findings/$target-" ${HOURLOOM_FUZZ_FLAGS:-} "build-fuzz/corpus/$target" "build-fuzz/seeds/$target"
done
