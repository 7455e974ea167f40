#!/usr/bin/env bash
# Configures (once) and builds everything, or the targets named, into build/ (BUILD_DIR).
#   BUILD_TYPE         CMake build type (RelWithDebInfo)
#   HOURLOOM_WERROR    ON: compiler warnings are errors (CI)
#   HOURLOOM_SANITIZE  address or thread: a sanitizer build (give it a BUILD_DIR of its own)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # A compiler cache, where one is installed, makes rebuilds in a second build folder cheap.
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DHOURLOOM_WERROR=${HOURLOOM_WERROR:-OFF} -DHOURLOOM_SANITIZE=${HOURLOOM_SANITIZE:-} "${launcher[@]}"
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
