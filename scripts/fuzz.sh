#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (address and undefined-behaviour sanitizers on)
# in build-fuzz/, then runs each for a while. Usage: scripts/fuzz.sh [SECONDS per target, 60]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
seconds=${1:-60}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOURLOOM_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" -DCMAKE_C_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
fi
targets=(table_file_fuzz wire_frame_fuzz zip_archive_fuzz settings_file_fuzz repair_table_fuzz)
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
# Seeds: small sample tables, and an archive of them, from the ordinary build's hloomctl.
for target in "${targets[@]}"; do mkdir -p "build-fuzz/corpus/$target" "build-fuzz/seeds/$target"; done
if [ -x build/bin/hloomctl ] && [ -z "$(ls -A build-fuzz/seeds/table_file_fuzz)" ]; then
  build/bin/hloomctl make-sample build-fuzz/seeds/table_file_fuzz --employees 2 --punches 5 >/dev/null
  zip -q -j build-fuzz/seeds/zip_archive_fuzz/seed.zip build-fuzz/seeds/table_file_fuzz/*.ff2
  printf '[Backup]\nBackupTime=02.30.00\nNextBackup=2016.05.03 02.30.00\nMaxBackups=20\n' \
    > build-fuzz/seeds/settings_file_fuzz/hlmonitor.ini
fi
if [ -z "$(ls -A build-fuzz/seeds/repair_table_fuzz)" ]; then
  cp build-fuzz/seeds/table_file_fuzz/*.ff2 build-fuzz/seeds/repair_table_fuzz/ 2>/dev/null || true
fi
for target in "${targets[@]}"; do
  echo "== $target ($seconds s)"
  QT_QPA_PLATFORM=offscreen "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=262144 \
    "build-fuzz/corpus/$target" "build-fuzz/seeds/$target"
done
