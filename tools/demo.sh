#!/bin/sh
# Installs what is missing, installs mirel into a private library and runs
# the demo.
set -e
cd "$(dirname "$0")/.."
sh tools/install-mirel.sh
lib="${MIREL_LIB:-$PWD/.Rlib}"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla tools/demo.R
