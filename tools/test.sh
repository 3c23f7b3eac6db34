#!/bin/sh
# Installs what is missing, installs mirel into a private library and runs
# the test suite. Fails when any test fails.
set -e
cd "$(dirname "$0")/.."
sh tools/install-mirel.sh
lib="${MIREL_LIB:-$PWD/.Rlib}"
cd tests
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
  library(testthat)
  library(mirel)
  test_dir("testthat", package = "mirel", load_package = "installed", stop_on_failure = TRUE)
'
