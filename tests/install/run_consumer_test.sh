#!/usr/bin/env bash
# Installs a Korvex build into a scratch prefix, then builds and runs the consumer in
# this folder against it twice: once through find_package(Korvex), once with the flags
# `pkg-config --cflags --libs korvex` gives.
#
# Usage: run_consumer_test.sh BUILD_DIR LIBDIR SHARED GENERATOR CXX [CXXFLAGS]
#   LIBDIR is the library folder relative to the prefix (CMAKE_INSTALL_LIBDIR);
#   SHARED is ON for libkorvex.so.2, OFF for libkorvex.a;
#   CXXFLAGS go to both consumer builds: the library build's own warning and sanitizer
#   options, so a sanitized library gets a sanitized client.
set -euo pipefail

build=${1:?build dir}
libdir=${2:?libdir}
shared=${3:?shared}
generator=${4:?generator}
cxx=${5:?compiler}
cxxflags=${6:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvex-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() { echo "install_consumer: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

if [[ $shared == ON ]]; then library=$libdir/libkorvex.so.2; else library=$libdir/libkorvex.a; fi
for file in include/korvex/korvex.h include/korvex/text.h "$library" \
            "$libdir/cmake/Korvex/KorvexConfig.cmake" \
            "$libdir/cmake/Korvex/KorvexConfigVersion.cmake" \
            "$libdir/cmake/Korvex/KorvexTargets.cmake" "$libdir/pkgconfig/korvex.pc"; do
  [[ -e $prefix/$file ]] || fail "not installed: $file"
done
# Only public headers are installed; nothing from src/ may leak into the package.
[[ -z $(find "$prefix/include" -type f ! -path '*/include/korvex/*.h') ]] ||
  fail "unexpected files under include/: $(find "$prefix/include" -type f)"

# find_package, with the library's own build tree out of sight.
cmake -S "$here" -B "$scratch/cmake-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$scratch/configure.log" ||
  { cat "$scratch/configure.log" >&2; fail "consumer configure failed"; }
grep -q "Korvex_DIR:PATH=$prefix/$libdir/cmake/Korvex" "$scratch/cmake-build/CMakeCache.txt" ||
  fail "find_package(Korvex) did not pick the scratch prefix: $(grep Korvex_DIR \
       "$scratch/cmake-build/CMakeCache.txt")"
cmake --build "$scratch/cmake-build" >"$scratch/build.log" ||
  { cat "$scratch/build.log" >&2; fail "consumer build failed"; }
echo "find_package: $("$scratch/cmake-build/korvex_consumer")"

# pkg-config, with the scratch prefix searched first.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs korvex) || fail "pkg-config knows no korvex"
echo "pkg-config --cflags --libs korvex: $flags"
[[ " $flags " == *" -I$prefix/include "* ]] || fail "no -I$prefix/include in: $flags"
[[ " $flags " == *" -L$prefix/$libdir "* ]] || fail "no -L$prefix/$libdir in: $flags"
[[ " $flags " == *" -lkorvex "* ]] || fail "no -lkorvex in: $flags"
# c-ares is a private dependency: a client of the shared library links korvex alone, and
# only a static link is told about c-ares.
static_flags=$(pkg-config --static --libs korvex)
[[ $flags != *cares* ]] || fail "c-ares leaked into the public link flags: $flags"
[[ " $static_flags " == *" -lcares "* ]] || fail "no -lcares in --static flags: $static_flags"
[[ $shared == ON ]] || flags="$(pkg-config --cflags korvex) $static_flags"
# shellcheck disable=SC2086  # the flags are words on purpose
"$cxx" -std=c++20 $cxxflags "$here/main.cc" -o "$scratch/pc-consumer" \
       $flags -Wl,-rpath,"$prefix/$libdir" || fail "consumer build with pkg-config flags failed"
echo "pkg-config: $("$scratch/pc-consumer")"
