#!/bin/sh
# Builds mirel with clang (compilers in tools/Makevars.clang, used by this
# script only) into a private library and runs the whole test suite against
# that build. Fails on a compiler warning from the package's own sources, a
# failed build or a failing test.
#
# Usage: sh tools/clang.sh
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh clang

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib" "$work/pkg"
# Build from a copy, so that no clang object file is left in src/ for the
# normal build to pick up.
tar cf - --exclude=./.git --exclude='./.Rlib*' --exclude=./mirel.Rcheck . | tar xf - -C "$work/pkg"
rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*.so

echo "clang: building with the compilers of tools/Makevars.clang"
R_MAKEVARS_USER="$PWD/tools/Makevars.clang" R CMD INSTALL --no-multiarch --library="$lib" \
  "$work/pkg" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
grep -q '^clang++ ' "$work/install.log" || {
  cat "$work/install.log"
  echo "clang: the build did not use clang++"
  exit 1
}
# Warnings located in the package's own files (Rcpp's and R's headers are
# not ours to fix).
if grep -E '^(\./)?[A-Za-z_][A-Za-z0-9_/-]*\.(cpp|h):[0-9]+:[0-9]+: warning' "$work/install.log"; then
  echo "clang: compiler warnings in the package's sources"
  exit 1
fi

echo "clang: test suite"
(cd "$work/pkg/tests" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
  library(testthat)
  library(mirel)
  test_dir("testthat", package = "mirel", load_package = "installed", stop_on_failure = TRUE)
')
echo "clang: clean"
