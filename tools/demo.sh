#!/bin/sh
# Installs what is missing, installs mirel into a private library and runs
# the demo.
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
lib="${MIREL_LIB:-$PWD/.Rlib}"
mkdir -p "$lib"
R CMD INSTALL --no-multiarch --library="$lib" . >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log"
  exit 1
}
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla tools/demo.R
