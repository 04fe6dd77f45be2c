#!/usr/bin/env bash
# Installs what the tests need, builds the package and the C++ tests, and runs
# ctest and pytest; then builds the C++ tests and the codec fuzz driver again
# under AddressSanitizer and UndefinedBehaviorSanitizer and runs them with
# ctest. Exits non-zero when any test fails.
# QUORIN_SKIP_SANITIZE=1 leaves out the sanitized build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
VENV=${QUORIN_VENV:-$ROOT/.venv}

if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
PY="$VENV/bin/python"
"$PY" -m pip install -q numpy scipy pytest tbb-devel tbb cmake ninja scikit-build-core

# GoogleTest from Debian when it is missing.
if [ ! -f /usr/include/gtest/gtest.h ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq libgtest-dev
fi

"$PY" -m pip install -q "$ROOT"

BUILD="$ROOT/build/cpp-tests"
"$VENV/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORIN_BUILD_TESTS=ON -DQUORIN_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$PY" >/dev/null
"$VENV/bin/cmake" --build "$BUILD"

status=0
echo "=== C++ tests (ctest) ==="
"$VENV/bin/ctest" --test-dir "$BUILD" --output-on-failure -j "$(nproc)" || status=1
echo "=== Python tests (pytest) ==="
(cd "$ROOT/tests/python" && "$PY" -m pytest -q) || status=1

if [ "${QUORIN_SKIP_SANITIZE:-0}" != 1 ]; then
  # -O1 with line tables: a readable report at a fraction of -O2's build time.
  SAN_BUILD="$ROOT/build/cpp-tests-sanitize"
  "$VENV/bin/cmake" -S "$ROOT" -B "$SAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQUORIN_SANITIZE=address,undefined \
    -DQUORIN_BUILD_TESTS=ON -DQUORIN_BUILD_FUZZ=ON -DQUORIN_BUILD_PYTHON=OFF \
    -DPython_EXECUTABLE="$PY" >/dev/null
  "$VENV/bin/cmake" --build "$SAN_BUILD"
  echo "=== C++ tests and codec fuzzing under ASan + UBSan (ctest) ==="
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$VENV/bin/ctest" --test-dir "$SAN_BUILD" --output-on-failure -j "$(nproc)" || status=1
fi
exit $status
