#!/bin/sh
# Installs mirel, with its vignettes, into your own R library: the default
# one, or the one given as an argument of R CMD INSTALL
# (`sh tools/install.sh --library="$HOME/R/lib"`).
#
# `R CMD build` followed by `R CMD INSTALL` on the tarball compiles the
# package twice (once in a throw-away library to build the vignettes). Here
# the private build in .Rlib/ (MIREL_LIB) that the demo and the tests use,
# made by tools/install-mirel.sh only when it is missing or older than the
# sources, serves for both: the vignettes are built with it and put in
# inst/doc of a copy of the sources, as `R CMD build` would, and that copy
# is installed with the build's object files, so nothing is compiled again.
# When src/ does not hold the objects of that build (see below), the copy
# is compiled once, from its sources, as a tarball would be.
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
# The object files in src/ are those of the private build when the library
# they were linked into is the very one in the private library, which
# tools/install-mirel.sh has just found (or made) of the current sources:
# then they are reused and nothing is compiled. Otherwise they are removed
# and the package is compiled from its sources, as from a tarball.
if cmp -s src/mirel.so "$lib/mirel/libs/mirel.so"; then
  compile="Installing mirel into your R library, with the objects of the build in $shown/ (about 20 seconds)..."
else
  rm -f "$work"/mirel/src/*.o "$work"/mirel/src/*.so "$work"/mirel/src/*.dll
  compile="Compiling mirel into your R library (about a minute and a half on 2 cores)..."
fi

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

# R CMD INSTALL wants the library to exist.
for arg in "$@"; do
  case "$arg" in --library=*) mkdir -p "${arg#--library=}" ;; esac
done
echo "$compile"
R CMD INSTALL --no-multiarch "$@" "$work/mirel" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
grep '^\* DONE' "$work/install.log" || true
