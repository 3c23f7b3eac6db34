#!/bin/sh
# Installs mirel, with its vignettes, into your own R library: the default
# one, or the one given as an argument of R CMD INSTALL
# (`sh tools/install.sh --library="$HOME/R/lib"`).
#
# `R CMD build` followed by `R CMD INSTALL` on the tarball compiles the
# package twice (once in a throw-away library to build the vignettes). Here
# the vignettes are built with the private build in .Rlib/ (MIREL_LIB) that
# the demo and the tests use, made by tools/install-mirel.sh only when it is
# missing or older than the sources, and the package, with the built
# vignettes in inst/doc as `R CMD build` would put them, is then compiled
# once more into your library, from a copy of the sources with no object
# files, as a tarball would be. After `sh tools/demo.sh` or
# `sh tools/test.sh`, that is the only compile.
set -e
cd "$(dirname "$0")/.."
sh tools/install-mirel.sh
lib="${MIREL_LIB:-$PWD/.Rlib}"
shown=$lib
case "$lib" in "$PWD"/*) shown=${lib#"$PWD"/} ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/mirel"
tar cf - --exclude=./.git --exclude='./.Rlib*' --exclude=./mirel.Rcheck --exclude='./mirel_*.tar.gz' . |
  tar xf - -C "$work/mirel"
rm -f "$work"/mirel/src/*.o "$work"/mirel/src/*.so "$work"/mirel/src/*.dll

echo "Building the vignettes with the build in $shown/ (about 20 seconds)..."
(cd "$work/mirel" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
  v <- tools::buildVignettes(dir = ".", tangle = TRUE)
  dir.create(file.path("inst", "doc"), recursive = TRUE, showWarnings = FALSE)
  built <- file.path("vignettes", basename(c(v$outputs, unlist(v$sources))))
  stopifnot(length(v$outputs) > 0, file.copy(built, file.path("inst", "doc")))
' >"$work/vignettes.log" 2>&1) || {
  cat "$work/vignettes.log"
  exit 1
}

echo "Compiling mirel into your R library (about a minute and a half on 2 cores)..."
R CMD INSTALL --no-multiarch "$@" "$work/mirel" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
grep '^\* DONE' "$work/install.log" || true
