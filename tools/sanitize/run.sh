#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the test suite against that build.
#
# The sanitized module never goes into the virtualenv: it is built in
# build/sanitize, staged with a copy of the pure-Python package in
# build/sanitize/stage, and put first on the import path of the test run.
# The interpreter is not instrumented, so the sanitizer runtime is preloaded
# into it, and Python objects are allocated with the C allocator so that ASan
# sees every one of them (use after free, double free, leaks).
#
# Every process of the run (pytest and the subprocesses the tests start)
# writes its sanitizer reports to build/sanitize/reports; any report there
# fails the run, whatever pytest said.
#
# Usage: tools/sanitize/run.sh [pytest arguments]
# Default: every test that runs the module, that is the whole suite but
#   tests/toolkit             the pure-Python toolkit; never loads the module
#   tests/test_packaging.py   builds and installs the ordinary extension with
#                             pip and the compilers
#   -m ray                    the tests that start and shut down a Ray
#                             instance of their own: Ray's native core leaks
#                             at its shutdown, outside this module, and
#                             leaves threads behind in the process that the
#                             later tests' forks would copy mid-allocation
#   real-model searches       tests/test_end_to_end.py, tests/command_line (the
#                             vorn-prune command in child processes) and the
#                             searches on a pool with the real toolkit: hours
#                             under the sanitizers, nearly all of it in
#                             fvcore's tracing of the pruned models; the native
#                             code they run is the code the searches with fakes
#                             run, in the leak and fault tests and on a process
#                             pool.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$ROOT"
PY="${PY:-$ROOT/.venv/bin/python}"
PY="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")"
BUILD="$ROOT/build/sanitize"
STAGE="$BUILD/stage"
REPORTS="$BUILD/reports"
PROCESSES="$BUILD/processes"  # what each process was (sitecustomize.py)
TOOLS="$ROOT/tools/sanitize"

CMAKE="$(dirname "$PY")/cmake"
[ -x "$CMAKE" ] || CMAKE=cmake
GENERATOR=()
if [ -x "$(dirname "$PY")/ninja" ]; then
    GENERATOR=(-G Ninja -DCMAKE_MAKE_PROGRAM="$(dirname "$PY")/ninja")
fi

echo "== configuring and building the sanitized extension in $BUILD"
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q '^VORN_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt"; then
    rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
# the project's name and version, as scikit-build-core would pass them
NAME="$(sed -n 's/^name = "\(.*\)"$/\1/p' "$ROOT/pyproject.toml" | head -n 1)"
VERSION="$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$ROOT/src/vorn/__init__.py")"
"$CMAKE" -S "$ROOT" -B "$BUILD" "${GENERATOR[@]}" \
    -DSKBUILD_PROJECT_NAME="$NAME" -DSKBUILD_PROJECT_VERSION="$VERSION" \
    -DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$PY" >/dev/null
"$CMAKE" --build "$BUILD" -j "$(nproc)"

SO="$(find "$BUILD" -maxdepth 1 -name 'genetic_selection*.so' -newer "$ROOT/CMakeLists.txt" -print -quit)"
[ -n "$SO" ] || SO="$(find "$BUILD" -maxdepth 1 -name 'genetic_selection*.so' -print -quit)"
[ -n "$SO" ] || { echo "no sanitized module was built" >&2; exit 1; }
if [ "$(nm -D "$SO" | grep -c '__asan_')" -eq 0 ]; then
    echo "$SO is not instrumented by AddressSanitizer" >&2
    exit 1
fi

echo "== staging the package with the sanitized module in $STAGE"
rm -rf "$STAGE"
mkdir -p "$STAGE"
cp -r "$ROOT/src/vorn" "$STAGE/vorn"
rm -rf "$STAGE/vorn/pruning/genetic_selection"
find "$STAGE" -name '__pycache__' -prune -exec rm -rf {} +
cp "$SO" "$STAGE/vorn/pruning/"
cp "$TOOLS/sitecustomize.py" "$STAGE/"

LIBASAN="$(gcc -print-file-name=libasan.so)"
LIBUBSAN="$(gcc -print-file-name=libubsan.so)"
for lib in "$LIBASAN" "$LIBUBSAN"; do
    [ -f "$lib" ] || { echo "sanitizer runtime $lib not found (install gcc's libasan/libubsan)" >&2; exit 1; }
done

rm -rf "$REPORTS" "$PROCESSES"
mkdir -p "$REPORTS" "$PROCESSES"

# The staged package must be the one imported: fail early if not.
check_import() {
    env PYTHONPATH="$STAGE" LD_PRELOAD="$LIBASAN $LIBUBSAN" ASAN_OPTIONS="detect_leaks=0" \
        "$PY" -c 'import vorn.pruning.genetic_selection as m, sys; print(m.__file__); sys.exit(0 if m.__file__.startswith(sys.argv[1]) else 1)' "$STAGE"
}
check_import >/dev/null || { echo "the staged sanitized module is not the one imported" >&2; check_import; exit 1; }

# ASan:
#   detect_leaks, leak_check_at_exit=0  LeakSanitizer on, but not at exit,
#                          where the interpreter leaves its state behind on
#                          purpose: sitecustomize.py runs the check before
#                          finalisation; lsan.supp explains each suppression
#   halt_on_error          the first error stops the process with its report
#   exitcode               99 for a sanitizer error (98 for UBSan), so a child
#                          process's finding shows in its exit status too
#   log_path               one report file per process, checked below
#   allocator_may_return_null  an allocation too large for the machine fails
#                          as it does without the sanitizer (torch raises its
#                          RuntimeError) instead of ending the process
#   intercept_tls_get_addr=0  no bookkeeping of the libraries' dynamic TLS
#                          blocks: this runtime guesses a block's bounds from
#                          the 16 bytes before it when its address is 16 past a
#                          page, which with glibc's malloc'ed blocks is the
#                          allocator's chunk header, and the leak check then
#                          scans a range at a small address and dies ("Tracer
#                          caught signal 11" at 0x22..: by chance, in some of
#                          the processes with many threads). The blocks are heap
#                          chunks that the threads' descriptors reach, scanned
#                          as the rest of the heap.
# UBSan: the build has -fno-sanitize-recover, so undefined behaviour in our
# code stops the process with a stack trace.
export PYTHONPATH="$STAGE"
export PYTHONMALLOC=malloc
export LD_PRELOAD="$LIBASAN $LIBUBSAN"
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:halt_on_error=1:exitcode=99:log_path=$REPORTS/asan:allocator_may_return_null=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=98:log_path=$REPORTS/ubsan"
export LSAN_OPTIONS="suppressions=$TOOLS/lsan.supp:print_suppressions=0:max_leaks=30"
export VORN_SANITIZED=1
export VORN_SANITIZE_PROCESSES="$PROCESSES"

echo "== running the tests under the sanitizers (reports go to $REPORTS)"
set +e
if [ "$#" -eq 0 ]; then
    set -- tests --ignore=tests/toolkit --ignore=tests/test_packaging.py --ignore=tests/test_end_to_end.py \
        --ignore=tests/command_line \
        -m "not ray" -k "not parallel_search and not real_model_search"
fi
# No faulthandler watchdog here: pytest starts its thread anew at every
# test, and a test that forks while that thread is starting can copy ASan's
# allocator lock held into the child, which then hangs at its first malloc
# (seen: a forked map's worker stuck in SizeClassAllocator64::GetFromAllocator,
# the watchdog the only other thread of the parent).
"$PY" -m pytest -q -p no:cacheprovider -o faulthandler_timeout=0 "$@"
status=$?
set -e

reports=$(find "$REPORTS" -type f | sort)
if [ -n "$reports" ]; then
    echo "== sanitizer reports:"
    for report in $reports; do
        echo "--- $report"
        pid="${report##*.}"
        [ -f "$PROCESSES/$pid" ] && echo "process $pid: $(cat "$PROCESSES/$pid")"
        cat "$report"
    done
    echo "FAILED: $(echo "$reports" | wc -l) sanitizer report(s)" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "FAILED: the tests failed under the sanitizers (status $status)" >&2
    exit "$status"
fi
echo "== no sanitizer report"
