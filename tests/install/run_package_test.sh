#!/usr/bin/env bash
# Builds the Debian packages of a Korvex build with CPack into a scratch folder, has
# lintian check them, unpacks them into a scratch root with dpkg-deb -x, and uses them
# from there as a Debian user would: the consumer in this folder through
# find_package(Korvex) and through pkg-config, kxcat and its manual page, and the
# Python module imported by the interpreter it was built for.
#
# Usage: run_package_test.sh BUILD_DIR GENERATOR CXX PYTHON
#   PYTHON is the interpreter the module was built for; empty when it was not built.
set -euo pipefail

build=${1:?build dir}
generator=${2:?generator}
cxx=${3:?compiler}
python=${4:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvex-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
expected=(libkorvex2 libkorvex-dev kxcat)
[[ -z $python ]] || expected+=(python3-korvex)
packages=()
for name in "${expected[@]}"; do
  found=("$scratch/out/${name}_"*.deb)
  [[ -e ${found[0]} ]] || fail "no package $name in: $(ls "$scratch/out")"
  packages+=("${found[0]}")
done

# Errors fail; warnings are shown. (As root lintian says on stderr that it would rather
# not be; that is no finding about the packages.)
status=0
lintian --fail-on error --tag-display-limit 0 "${packages[@]}" >"$scratch/lintian" \
        2>"$scratch/lintian.err" || status=$?
cat "$scratch/lintian"
((status == 0)) || { cat "$scratch/lintian.err" >&2; fail "lintian exits $status"; }
if grep -q '^E: ' "$scratch/lintian"; then fail "lintian reports errors"; fi

root=$scratch/root
for package in "${packages[@]}"; do
  dpkg-deb -x "$package" "$root"
  # Every package says who holds its copyright.
  name=$(dpkg-deb -f "$package" Package)
  [[ -s $root/usr/share/doc/$name/copyright ]] || fail "$name has no copyright file"
done

# find_package, with the packages' root as the only place the consumer may find Korvex.
cmake -S "$here" -B "$scratch/cmake-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
      >"$scratch/configure.log" || { cat "$scratch/configure.log" >&2; fail "configure failed"; }
grep -q "Korvex_DIR:PATH=$root/usr/lib/cmake/Korvex" "$scratch/cmake-build/CMakeCache.txt" ||
  fail "find_package(Korvex) did not pick the unpacked packages: $(grep Korvex_DIR \
       "$scratch/cmake-build/CMakeCache.txt")"
cmake --build "$scratch/cmake-build" >"$scratch/build.log" ||
  { cat "$scratch/build.log" >&2; fail "consumer build failed"; }
echo "find_package: $(LD_LIBRARY_PATH=$root/usr/lib "$scratch/cmake-build/korvex_consumer")"

# pkg-config, the packages' root as the system root of the unpacked .pc file.
flags=$(PKG_CONFIG_PATH=$root/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
        pkg-config --cflags --libs korvex) || fail "pkg-config knows no korvex"
[[ " $flags " == *" -I$root/usr/include "* && " $flags " == *" -L$root/usr/lib "* ]] ||
  fail "pkg-config does not point into the unpacked packages: $flags"
# shellcheck disable=SC2086  # the flags are words on purpose
"$cxx" -std=c++20 "$here/main.cc" -o "$scratch/pc-consumer" $flags ||
  fail "consumer build with pkg-config flags failed"
echo "pkg-config: $(LD_LIBRARY_PATH=$root/usr/lib "$scratch/pc-consumer")"

# kxcat runs from the unpacked tree and loads the library beside it.
version=$("$root/usr/bin/kxcat" --version) || fail "kxcat --version failed"
[[ $version == "kxcat $(dpkg-deb -f "$scratch/out/kxcat_"*.deb Version | cut -d- -f1)" ]] ||
  fail "kxcat --version says '$version'"
[[ -s $root/usr/share/man/man1/kxcat.1.gz ]] || fail "the kxcat package has no manual page"
echo "kxcat: $version, manual page present"

if [[ -n $python ]]; then
  PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 \
    "$python" - "$root" <<'PY' || fail "the packaged module did not work"
import sys
root = sys.argv[1]
import korvex
assert korvex.__file__.startswith(root + "/usr/lib/python3/dist-packages/"), korvex.__file__
# The library the module loaded is the packaged one.
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "libkorvex.so" in line}
assert loaded == {root + "/usr/lib/libkorvex.so.2.0.0"}, loaded
info = korvex.WinsockInfo
assert info.WinsockDescription, "the library did not start"
print("python3: korvex from the package, %s" % info.WinsockDescription)
PY
fi
