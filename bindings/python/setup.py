"""Builds the extension module korvex against an installed Korvex library.

The library is found with pkg-config (set PKG_CONFIG_PATH to <prefix>/lib/pkgconfig
for a prefix pkg-config does not search), and the module's version is the library's.
A library outside the loader's default folders is found again at run time through
the module's run path."""

import shlex
import subprocess
import sysconfig

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup


def pkg_config(*arguments):
    command = ["pkg-config", *arguments, "korvex"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    except FileNotFoundError:
        raise SystemExit("korvex: pkg-config is needed to find the Korvex library")
    if done.returncode != 0:
        raise SystemExit("korvex: %s failed; is Korvex installed, and PKG_CONFIG_PATH set "
                         "to its lib/pkgconfig?\n%s" % (" ".join(command), done.stderr))
    return done.stdout.strip()


def extension():
    include_dirs, library_dirs, libraries, compile_args, link_args = [], [], [], [], []
    for flag in shlex.split(pkg_config("--cflags")):
        if flag.startswith("-I"):
            include_dirs.append(flag[2:])
        else:
            compile_args.append(flag)
    for flag in shlex.split(pkg_config("--libs")):
        if flag.startswith("-L"):
            library_dirs.append(flag[2:])
        elif flag.startswith("-l"):
            libraries.append(flag[2:])
        else:
            link_args.append(flag)
    libdir = pkg_config("--variable=libdir")
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    system_dirs = {"/lib", "/usr/lib", "/lib64", "/usr/lib64",
                   "/lib/" + multiarch, "/usr/lib/" + multiarch}
    return Pybind11Extension(
        "korvex",
        ["korvex_module.cc"],
        cxx_std=20,
        include_dirs=include_dirs,
        library_dirs=library_dirs,
        libraries=libraries,
        runtime_library_dirs=[] if libdir in system_dirs else [libdir],
        extra_compile_args=compile_args,
        extra_link_args=link_args,
    )


setup(version=pkg_config("--modversion"), ext_modules=[extension()])
