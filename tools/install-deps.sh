#!/bin/sh
# Installs the R packages mirel needs to build, test and check, when missing.
# As root on Debian the prebuilt r-cran-* packages are used; otherwise, or for
# anything apt cannot provide, install.packages() with the configured
# repository.
#
# Arguments name extra Debian tools that a script needs (for instance
# `sh tools/install-deps.sh valgrind`); they are installed with apt-get when
# missing from PATH. A tool whose Debian package has another name is given
# as command=package (`x86_64-w64-mingw32-g++=g++-mingw-w64-x86-64`).
set -e
pkgs="Rcpp testthat knitr rmarkdown spatstat.data spatstat.geom sf dplyr data.table future future.apply progressr RSQLite"

tools_missing=""
for arg in "$@"; do
  tool=${arg%%=*}
  package=${arg#*=}
  command -v "$tool" >/dev/null 2>&1 || tools_missing="$tools_missing $package"
done
if [ -n "$tools_missing" ]; then
  if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing with apt-get:$tools_missing"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $tools_missing
  else
    echo "Missing tools:$tools_missing (install them, or run this script as root on Debian)"
    exit 1
  fi
fi

missing_pkgs() {
  Rscript --vanilla -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' $pkgs
}

missing=$(missing_pkgs)
# pandoc builds the vignette; qpdf is what R CMD check --as-cran uses to check
# the size of the vignette's PDFs.
need_tools=""
for tool in pandoc qpdf; do
  command -v "$tool" >/dev/null 2>&1 || need_tools="$need_tools $tool"
done
if [ -z "$missing" ] && [ -z "$need_tools" ]; then
  exit 0
fi

if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  debs="$need_tools"
  for p in $missing; do
    debs="$debs r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"
  done
  echo "Installing with apt-get:$debs"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $debs || true
  missing=$(missing_pkgs)
fi

if [ -n "$missing" ]; then
  echo "Installing from the configured R repository: $missing"
  Rscript --vanilla -e 'install.packages(commandArgs(TRUE))' $missing
fi
