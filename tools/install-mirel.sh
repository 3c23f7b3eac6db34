#!/bin/sh
# Installs what is missing, then mirel itself into a private library
# (MIREL_LIB, by default .Rlib/ at the repository root), once: the demo, the
# tests and tools/install.sh all call this script, and it compiles only when
# the library holds no build of the current sources.
#
# What a build is "of" is a list of the md5 sums of the files that go into
# it (DESCRIPTION, NAMESPACE, R/, the sources, headers and Makevars of src/,
# inst/ and data/), with R's and Rcpp's versions, kept next to the build in
# $lib/mirel-sources.md5. When the list is unchanged, nothing is compiled;
# MIREL_REBUILD=1 compiles regardless (CI sets it). A compile uses
# --preclean, so object files left in src/ by an earlier build never hide a
# changed header.
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
lib="${MIREL_LIB:-$PWD/.Rlib}"
mkdir -p "$lib"
stamp="$lib/mirel-sources.md5"

Rscript --vanilla -e '
  files <- c("DESCRIPTION", "NAMESPACE",
             list.files(c("R", "inst", "data"), recursive = TRUE, full.names = TRUE, all.files = TRUE),
             list.files("src", pattern = "[.](c|cc|cpp|h|hpp)$|^Makevars", full.names = TRUE,
                        all.files = TRUE))
  files <- sort(unique(files[file.exists(files)]), method = "radix")
  cat(R.version.string, paste("Rcpp", utils::packageVersion("Rcpp")),
      paste(unname(tools::md5sum(files)), files), sep = "\n")
' >"$lib/mirel-sources.new"

shown=$lib
case "$lib" in "$PWD"/*) shown=${lib#"$PWD"/} ;; esac
if [ -z "$MIREL_REBUILD" ] && [ -f "$lib/mirel/DESCRIPTION" ] && [ -f "$stamp" ] &&
  cmp -s "$stamp" "$lib/mirel-sources.new"; then
  rm -f "$lib/mirel-sources.new"
  echo "mirel in $shown/ is up to date with the sources (MIREL_REBUILD=1 compiles it again)"
  exit 0
fi

rm -f "$stamp"
echo "Compiling mirel into $shown/ (about a minute and a half on 2 cores; log: $shown/install.log)..."
R CMD INSTALL --preclean --no-multiarch --library="$lib" . >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log"
  rm -f "$lib/mirel-sources.new"
  exit 1
}
mv "$lib/mirel-sources.new" "$stamp"
