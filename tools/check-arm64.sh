#!/bin/sh
# Builds mirel for Linux arm64 and runs it on Debian's arm64 R under
# qemu-user: the test suite, then the outputs of the five routines on fixed
# plots compared with an x86-64 build of the same sources
# (tools/arm64-outputs.R, which says how NA and NaN are compared).
#
# Nothing is installed for arm64 on the host: R, Rcpp and testthat for
# arm64 are fetched with apt-get through a private configuration (its own
# architecture list, package lists and cache, an empty package status) and
# unpacked with dpkg -x into a folder of their own, which qemu uses as the
# root of the arm64 programs' files. The package is cross-compiled with
# Debian's aarch64-linux-gnu-g++, with the flags of that R's Makeconf, and
# its R part is installed by the host's R (it does not depend on the
# machine). The download and the unpacked tree are kept in
# MIREL_ARM64_CACHE (default ~/.cache/mirel-arm64) for later runs.
#
# Usage: sh tools/check-arm64.sh
# Run by hand: about two and a half minutes on two cores once the packages
# are cached, too long for every CI run. MIREL_KEEP=1 keeps the work folder
# (its path is the mktemp one) for a look at the builds.
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh aarch64-linux-gnu-g++=g++-aarch64-linux-gnu qemu-aarch64=qemu-user
cache="${MIREL_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mirel-arm64}"
root="$cache/root"

if [ ! -x "$root/usr/lib/R/bin/exec/R" ]; then
  echo "arm64: fetching Debian's arm64 R, Rcpp and testthat"
  apt="$cache/apt"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/preferences.d"
  : >"$apt/state/status"
  cat >"$apt/apt.conf" <<CONF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Dir::State "$apt/state";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$apt/preferences.d";
Debug::NoLocking "true";
CONF
  APT_CONFIG="$apt/apt.conf" apt-get update -qq
  APT_CONFIG="$apt/apt.conf" apt-get install --download-only -y -qq \
    r-base-core r-cran-rcpp r-cran-testthat >/dev/null
  rm -rf "$root.part"
  mkdir -p "$root.part"
  for deb in "$apt"/cache/archives/*.deb; do dpkg -x "$deb" "$root.part"; done
  # What the packages' maintainer scripts would have set up: R's
  # environment file, and the BLAS and LAPACK chosen by alternatives.
  cp "$root.part/usr/lib/R/etc/Renviron.ucf" "$root.part/etc/R/Renviron"
  mv "$root.part" "$root"
fi

work=$(mktemp -d)
[ -n "$MIREL_KEEP" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/obj" "$work/lib" "$work/x86" "$work/pkg"
tar cf - --exclude=./.git --exclude='./.Rlib*' --exclude=./mirel.Rcheck . | tar xf - -C "$work/pkg"
rm -f "$work"/pkg/src/*.o "$work"/pkg/src/*.so

# The arm64 R's own compiler flags.
makeconf() {
  printf 'p:\n\t@echo $(%s)\n' "$1" |
    make -s -f "$root/etc/R/Makeconf" -f - R_HOME="$root/usr/lib/R" \
      R_SHARE_DIR="$root/usr/share/R/share" R_ARCH= p
}
cxx=aarch64-linux-gnu-g++
flags="$(makeconf CXX14STD) $(makeconf CXX14FLAGS) $(makeconf CXX14PICFLAGS) -DNDEBUG"
echo "arm64: cross-compiling src/ with $cxx $(makeconf CXX14STD)"
for f in src/*.cpp; do
  # shellcheck disable=SC2086
  $cxx $flags -I"$root/usr/share/R/include" -I"$root/usr/lib/R/site-library/Rcpp/include" \
    -c "$f" -o "$work/obj/$(basename "$f" .cpp).o"
done
# shellcheck disable=SC2086
$cxx $(makeconf CXX14STD) $(makeconf SHLIB_CXX14LDFLAGS) $(makeconf LDFLAGS) \
  -o "$work/mirel.so" "$work"/obj/*.o -L"$root/usr/lib/R/lib" -lR

# The R part by the host's R, then the arm64 library beside it; and an
# x86-64 build of the same sources for the comparison.
R CMD INSTALL --no-libs --no-test-load --library="$work/lib" "$work/pkg" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
mkdir -p "$work/lib/mirel/libs"
cp "$work/mirel.so" "$work/lib/mirel/libs/mirel.so"
R CMD INSTALL --no-multiarch --library="$work/x86" "$work/pkg" >"$work/x86.log" 2>&1 || {
  cat "$work/x86.log"
  exit 1
}

# Debian's R for arm64 under qemu. Paths that exist under the arm64 tree
# are taken from there (qemu -L), so R finds its own files at /usr/lib/R;
# the host's libraries are kept off the library path.
arm_r() {
  LD_LIBRARY_PATH=/usr/lib/R/lib:/usr/lib/aarch64-linux-gnu/blas:/usr/lib/aarch64-linux-gnu/lapack \
    R_HOME=/usr/lib/R R_LIBS_SITE=/usr/lib/R/site-library R_LIBS_USER="$work/none" \
    R_LIBS="$work/lib" qemu-aarch64 -L "$root" "$root/usr/lib/R/bin/exec/R" --vanilla --no-echo "$@"
}
arm_r -e 'stopifnot(R.version$arch == "aarch64"); library(mirel)
  cat("arm64:", R.version.string, "on", R.version$arch, "\n")'

status=0
echo "arm64: test suite"
(cd "$work/pkg/tests" && arm_r -e '
  library(testthat)
  library(mirel)
  test_dir("testthat", package = "mirel", load_package = "installed", stop_on_failure = TRUE)
') || status=1

echo "arm64: outputs of the five routines against x86-64"
R_LIBS="$work/x86" Rscript --vanilla tools/arm64-outputs.R save "$work/x86.rds"
arm_r -f tools/arm64-outputs.R --args compare "$work/x86.rds" || status=1

if [ "$status" = 0 ]; then
  echo "arm64: clean"
else
  echo "arm64: FAILED"
fi
exit "$status"
