#!/bin/sh
# Compiles src/ with the MinGW-w64 cross compiler, as R's Windows toolchain
# (Rtools) does, to catch what only a Windows build meets: 32-bit long,
# another C library, GCC's Windows headers. No Windows R is needed: R's
# headers and Rcpp's from this machine serve for a compile check (they
# declare the same interface), so nothing is linked or run.
#
# Every file is checked with -fsyntax-only; the kernel files, which include
# neither R nor Rcpp, are compiled to object code as well, so that their
# inline assembly and instruction-set attributes go through the assembler.
# R's and Rcpp's headers are system headers here, so any warning is one of
# ours; any error or warning fails. -Wno-cast-function-type: the
# registration table of the generated glue casts its routines to R's
# generic function pointer type, as R's interface requires.
#
# Usage: sh tools/check-mingw.sh
set -e
cd "$(dirname "$0")/.."
# The POSIX thread model, as in Rtools: the sources use std::thread, which
# the win32 model of Debian's MinGW GCC 12 does not provide.
cxx=x86_64-w64-mingw32-g++-posix
sh tools/install-deps.sh "$cxx=g++-mingw-w64-x86-64"

r_include=$(R CMD config --cppflags | sed 's/^-I//')
rcpp_include=$(Rscript --vanilla -e 'cat(system.file("include", package = "Rcpp"))')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for f in src/*.cpp; do
  mode=-fsyntax-only
  if ! grep -q '#include <Rcpp.h>\|#include "grid.h"\|#include "species.h"' "$f"; then
    mode="-c -o $work/$(basename "$f").o"
  fi
  # shellcheck disable=SC2086
  if ! $cxx -std=gnu++14 -O2 -Wall -Wextra -Wno-cast-function-type $mode \
    -isystem "$r_include" -isystem "$rcpp_include" "$f" >"$work/log" 2>&1 || [ -s "$work/log" ]; then
    cat "$work/log"
    echo "check-mingw: $f failed"
    status=1
  fi
done
if [ "$status" = 0 ]; then
  echo "check-mingw: clean ($($cxx -dumpversion), $(ls src/*.cpp | wc -l) files)"
fi
exit "$status"
