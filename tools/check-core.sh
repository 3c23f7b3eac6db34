#!/bin/sh
# Checks that the C++ core of src/ needs nothing of R: every core source
# file is compiled, and every core header compiled on its own, in a plain
# C++14 translation unit with no R or Rcpp include path, and the core is
# linked with a small driver (tools/core-driver.cpp) that runs the grid,
# the counts and the decay sums on one and two threads with a quiet monitor.
# Only the entry routines (entries.cpp with r_input.h and r_monitor.h), the
# generated RcppExports.cpp and the species codes (species.h) may
# include R; any other file that does fails here, and so does any warning.
#
# Usage: sh tools/check-core.sh        (CXX picks the compiler, default c++)
set -e
cd "$(dirname "$0")/.."
cxx=${CXX:-c++}
flags="-std=c++14 -O2 -Wall -Wextra -pthread"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files that may reach R; everything else in src/ is the core.
r_side="RcppExports.cpp entries.cpp species.h r_input.h r_monitor.h"
# Fragments included inside a namespace, once per instruction set.
fragments="kernels_simd.h kernels_cell.h kernels_decay.h"

status=0
fail() {
  cat "$work/log"
  echo "check-core: $1"
  status=1
}
objects=""
for f in src/*.cpp src/*.h; do
  name=$(basename "$f")
  case " $r_side $fragments " in *" $name "*) continue ;; esac
  if grep -n '#include <R[A-Za-z_./]*>' "$f" >"$work/log"; then
    fail "$f includes R or Rcpp"
    continue
  fi
  case "$name" in
    *.cpp)
      obj="$work/${name%.cpp}.o"
      # shellcheck disable=SC2086
      $cxx $flags -c "$f" -o "$obj" >"$work/log" 2>&1 && [ ! -s "$work/log" ] ||
        fail "$f does not compile cleanly without R"
      objects="$objects $obj"
      ;;
    *.h)
      printf '#include "%s"\n' "$name" >"$work/header.cpp"
      # shellcheck disable=SC2086
      $cxx $flags -Isrc -fsyntax-only "$work/header.cpp" >"$work/log" 2>&1 &&
        [ ! -s "$work/log" ] || fail "$f does not compile on its own without R"
      ;;
  esac
done
if [ "$status" = 0 ]; then
  # shellcheck disable=SC2086
  if $cxx $flags -Isrc tools/core-driver.cpp $objects -o "$work/driver" >"$work/log" 2>&1 &&
    [ ! -s "$work/log" ]; then
    "$work/driver" >"$work/log" 2>&1 || fail "the core driver failed"
    cat "$work/log"
  else
    fail "the core does not link without R"
  fi
fi
if [ "$status" = 0 ]; then
  echo "check-core: clean ($($cxx --version | head -n 1), $(echo $objects | wc -w) core files)"
fi
exit "$status"
