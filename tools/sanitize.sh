#!/bin/sh
# Builds mirel with AddressSanitizer and UndefinedBehaviorSanitizer (flags in
# tools/Makevars.sanitize, used by this script only) into a private library,
# then runs the whole test suite and the fuzzer under them. The suite runs
# on 2 threads, with no size below which a call stays on one, so that every
# routine's threaded path is checked. Then mirel is built with
# ThreadSanitizer (tools/Makevars.tsan) and the thread tests run under it.
# Any sanitizer report, failing test, crash or fuzzer fault fails the run.
#
# Usage: sh tools/sanitize.sh [fuzz seconds, default 60] [fuzz seed, default 2]
#
# R itself is not built with ASan, so the ASan runtime is preloaded into the
# R processes, and leak detection is off (R keeps memory until exit on
# purpose). Reports are written to log files, so that a report from any
# process, not only from the one whose exit status is seen, fails the run.
set -e
cd "$(dirname "$0")/.."
seconds="${1:-60}"
seed="${2:-2}"
sh tools/install-deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
logs="$work/logs"
mkdir -p "$lib" "$logs" "$work/pkg"

# Build from a copy, so that no instrumented object file is left in src/ for
# the normal build to pick up.
tar cf - --exclude=./.git --exclude='./.Rlib*' --exclude=./mirel.Rcheck . | tar xf - -C "$work/pkg"
rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*.so

cxx=$(R CMD config CXX | cut -d ' ' -f 1)
asan=$($cxx -print-file-name=libasan.so)
if [ ! -f "$asan" ]; then
  echo "sanitize: $cxx has no AddressSanitizer runtime (libasan.so)"
  exit 1
fi

san() {
  LD_PRELOAD="$asan" \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    R_LIBS="$lib${R_LIBS:+:$R_LIBS}" "$@"
}

# A refused allocation is no fault (a test asks for a 128 TiB result on
# purpose, and R raises its error), but ASan logs a warning for it; any
# other line in the logs is a report.
reports() {
  [ -n "$(ls "$logs")" ] || return 0
  if grep -hv '^==[0-9]*==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]* bytes$' \
    "$logs"/* | grep -q .; then
    echo "sanitize: sanitizer reports:"
    cat "$logs"/*
    return 1
  fi
}

echo "sanitize: building with the flags of tools/Makevars.sanitize"
R_MAKEVARS_USER="$PWD/tools/Makevars.sanitize" san R CMD INSTALL --no-multiarch \
  --library="$lib" "$work/pkg" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  reports || true
  exit 1
}
reports

status=0
echo "sanitize: test suite, 2 threads"
(cd "$work/pkg/tests" && MIREL_THREADS=2 san Rscript --vanilla -e '
  library(testthat)
  library(mirel)
  options(mirel.parallel_from = 0)
  test_dir("testthat", package = "mirel", load_package = "installed", stop_on_failure = TRUE)
') || status=1
reports || status=1

if [ "$status" = 0 ]; then
  echo "sanitize: fuzzer, $seconds s, seed $seed"
  trace="$work/fuzz.trace"
  san timeout $((seconds + 300)) Rscript --vanilla tools/fuzz.R --seconds="$seconds" \
    --seed="$seed" --gctorture --trace="$trace" || {
    status=1
    echo "sanitize: fuzzer failed at case $(cat "$trace" 2>/dev/null);" \
      "replay with: Rscript --vanilla tools/fuzz.R --seed=$seed --replay=$(cat "$trace" 2>/dev/null)"
  }
  reports || status=1
fi

# ThreadSanitizer: a build of its own (it cannot be combined with ASan), the
# thread tests on a small fixture. R itself is not instrumented, so the
# runtime is preloaded, into R's own binary only: the shell scripts around it
# crash under it. It also needs the address layout without randomisation
# (setarch -R). The package is therefore installed without the runtime and
# without the load test, then loaded by the tests.
if [ "$status" = 0 ]; then
  tsan=$($cxx -print-file-name=libtsan.so)
  if [ ! -f "$tsan" ]; then
    echo "sanitize: $cxx has no ThreadSanitizer runtime (libtsan.so)"
    status=1
  else
    echo "sanitize: building with the flags of tools/Makevars.tsan"
    tlib="$work/tlib"
    mkdir -p "$tlib"
    rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*.so
    R_MAKEVARS_USER="$PWD/tools/Makevars.tsan" R CMD INSTALL --no-test-load --no-multiarch \
      --library="$tlib" "$work/pkg" >"$work/tinstall.log" 2>&1 || {
      cat "$work/tinstall.log"
      exit 1
    }
    echo "sanitize: thread tests under ThreadSanitizer"
    rhome=$(R RHOME)
    (cd "$work/pkg/tests" && setarch "$(uname -m)" -R env LD_PRELOAD="$tsan" R_HOME="$rhome" \
      TSAN_OPTIONS="halt_on_error=1:log_path=$logs/tsan" \
      R_LIBS="$tlib${R_LIBS:+:$R_LIBS}" "$rhome/bin/exec/R" --vanilla --no-echo -e '
      library(testthat)
      library(mirel)
      test_file("testthat/test-threads.R", package = "mirel", load_package = "installed",
                stop_on_failure = TRUE)
    ') || status=1
    reports || status=1
  fi
fi

if [ "$status" = 0 ]; then
  echo "sanitize: clean"
else
  echo "sanitize: FAILED"
fi
exit "$status"
