#!/bin/sh
# Runs the test suite, then a short fuzzer run, under valgrind memcheck with
# the package built with its normal flags into a private library. Fails on
# any memcheck error (valgrind exits with 42) or test failure.
#
# Usage: sh tools/valgrind.sh [fuzz cases, default 300]
#
# Too slow for every CI run (about eight minutes on two cores), so it is run
# by hand before a release and after changes to the C++ code. Debian's R
# 4.2 gives no memcheck errors of its own here, so no suppression file is
# needed; should one become necessary, add --suppressions=FILE to `vg`.
set -e
cd "$(dirname "$0")/.."
cases="${1:-300}"
sh tools/install-deps.sh valgrind

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/pkg"
tar cf - --exclude=./.git --exclude='./.Rlib*' --exclude=./mirel.Rcheck . | tar xf - -C "$work/pkg"
rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*.so
R CMD INSTALL --no-multiarch --library="$work/lib" "$work/pkg" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}

vg="valgrind --error-exitcode=42 --track-origins=yes --leak-check=no"
cat >"$work/tests.R" <<'RSCRIPT'
library(testthat)
library(mirel)
test_dir("testthat", package = "mirel", load_package = "installed", stop_on_failure = TRUE)
RSCRIPT

status=0
echo "valgrind: test suite"
(cd "$work/pkg/tests" && R_LIBS="$work/lib" R -d "$vg" --vanilla --no-echo -f "$work/tests.R") ||
  status=$?
if [ "$status" = 0 ]; then
  echo "valgrind: fuzzer, $cases cases"
  R_LIBS="$work/lib" R -d "$vg" --vanilla --no-echo -f tools/fuzz.R \
    --args --seconds=3600 --cases="$cases" --seed=3 --gctorture || status=$?
fi
if [ "$status" = 0 ]; then
  echo "valgrind: clean"
elif [ "$status" = 42 ]; then
  echo "valgrind: memcheck errors (see above)"
else
  echo "valgrind: FAILED (exit status $status)"
fi
exit "$status"
