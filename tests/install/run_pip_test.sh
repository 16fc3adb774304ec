#!/usr/bin/env bash
# Installs a Korvex build into a scratch prefix, then does what bindings/python/README.md
# tells a Python user to: pip-installs the module from its source folder into a fresh
# virtual environment (--system-site-packages, for Debian's setuptools and pybind11),
# building it against that prefix through pkg-config, and runs the README's echo client
# with it. pip is kept off every package index: nothing may come from outside.
#
# Usage: run_pip_test.sh BUILD_DIR SOURCE_DIR PYTHON
#   PYTHON is the interpreter the build's module is for (Debian's python3).
set -euo pipefail

build=${1:?build dir}
source=${2:?source dir}
python=${3:?python}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvex-pip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "pip_test: $*" >&2; exit 1; }
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
"$python" -m venv --system-site-packages "$scratch/venv" || fail "venv failed"
venv_python=$scratch/venv/bin/python

# A copy of the module's folder, so that the build leaves nothing in the source tree.
cp -r "$source/bindings/python" "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src/"*.egg-info
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PIP_NO_INDEX=1 PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1
export PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH
"$venv_python" -m pip install --no-build-isolation --no-index "$scratch/src" \
  >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log" >&2; fail "pip install failed"; }

# The module pip built is the one imported, and it loads the scratch prefix's library.
"$venv_python" - "$scratch/venv" "$prefix" <<'PY' || fail "the pip-installed module is not the one used"
import sys
venv, prefix = sys.argv[1:]
import korvex
assert korvex.__file__.startswith(venv + "/lib/"), korvex.__file__
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "libkorvex.so" in line}
assert loaded == {prefix + "/lib/libkorvex.so.2.0.0"}, loaded
from importlib.metadata import version
print("pip: korvex %s in %s" % (version("korvex"), korvex.__file__))
PY

# The README's echo client, run by the test that runs it for the build tree.
cd "$scratch"
"$venv_python" -m pytest -q -p no:cacheprovider --rootdir="$source/bindings/python/tests" \
  "$source/bindings/python/tests/test_readme.py" || fail "the README's echo client failed"
