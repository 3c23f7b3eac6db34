#!/bin/sh
# Installs what is missing, then mirel itself into a private library
# (MIREL_LIB, by default .Rlib/ at the repository root). --preclean: object
# files left in src/ by an earlier build would not see changed headers.
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
lib="${MIREL_LIB:-$PWD/.Rlib}"
mkdir -p "$lib"
R CMD INSTALL --preclean --no-multiarch --library="$lib" . >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log"
  exit 1
}
