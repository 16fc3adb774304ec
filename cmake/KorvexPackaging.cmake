# Debian packages with CPack (`make package`, or cpack in the build tree), one per
# component of the install rules:
#   libkorvexN      the shared library (N: the soname's major number)
#   libkorvex-dev   headers, the CMake package, korvex.pc, the static library if built
#   kxcat           the tool and its manual page
#   python3-korvex  the Python module
# Each carries the copyright file and a Debian changelog; dependencies on system
# libraries come from dpkg-shlibdeps, those between these packages are exact versions.

set(KORVEX_PACKAGE_CONTACT "Korvex maintainers <maintainers@users.noreply.c-seed-5b828126.example>"
    CACHE STRING "The Maintainer of the Debian packages")
set(KORVEX_PACKAGE_RELEASE 1 CACHE STRING "The Debian revision of the packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VENDOR "the Korvex developers")
set(CPACK_PACKAGE_CONTACT "${KORVEX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KORVEX_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps reads the library's own name from the build tree; the dependency on
# its package is named below, since no installed package can tell it yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")

set(korvex_lib_package "libkorvex${PROJECT_VERSION_MAJOR}")
set(korvex_deb_version "${PROJECT_VERSION}-${KORVEX_PACKAGE_RELEASE}")
set(korvex_lib_depends "${korvex_lib_package} (= ${korvex_deb_version})")

set(CPACK_COMPONENTS_ALL dev tool)
if(KORVEX_SHARED)
  list(PREPEND CPACK_COMPONENTS_ALL lib)
endif()
if(KORVEX_BUILD_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${korvex_lib_package})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# What a package built against the library depends on (shlibs), and the ldconfig
# trigger that refreshes the loader's cache when the library comes or goes.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/${korvex_lib_package}/shlibs"
     "libkorvex ${PROJECT_VERSION_MAJOR} ${korvex_lib_package} (>= ${PROJECT_VERSION})\n")
file(WRITE "${PROJECT_BINARY_DIR}/packaging/${korvex_lib_package}/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/${korvex_lib_package}/shlibs"
                                           "${PROJECT_BINARY_DIR}/packaging/${korvex_lib_package}/triggers")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "asynchronous TCP, UDP, look-ups and SOCKS on one thread
Korvex is a C++20 library for Linux programs that need asynchronous TCP, UDP,
host look-ups and SOCKS4/SOCKS5 proxying on their own thread, without blocking
it and without locks: every socket, resolver and timer is driven by one
per-thread message window and reports what happens as events.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkorvex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# korvex.pc names c-ares as a private requirement, which pkg-config looks for.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc-ares-dev")
if(KORVEX_SHARED)
  string(PREPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${korvex_lib_depends}, ")
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "asynchronous TCP, UDP, look-ups and SOCKS (development files)
Korvex is a C++20 library for Linux programs that need asynchronous TCP, UDP,
host look-ups and SOCKS4/SOCKS5 proxying on their own thread, driven by one
per-thread message window.
.
This package contains the headers, the CMake package (find_package(Korvex))
and the pkg-config file korvex.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kxcat)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
if(KORVEX_SHARED)
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${korvex_lib_depends}")
endif()
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "talk to the network through the Korvex library
kxcat looks host names up, connects and listens over TCP and UDP, and reaches
hosts through SOCKS4 and SOCKS5 proxies, with one subcommand per job. Received
data goes raw to standard output; every other fact goes to standard error, one
line each, so that scripts can read it.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korvex)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# An extension module is built for one interpreter version.
if(KORVEX_BUILD_PYTHON)
  string(REPLACE "." ";" korvex_python_version_parts "${KORVEX_PYTHON_VERSION}")
  list(GET korvex_python_version_parts 0 korvex_python_major)
  list(GET korvex_python_version_parts 1 korvex_python_minor)
  math(EXPR korvex_python_next_minor "${korvex_python_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${KORVEX_PYTHON_VERSION}~), python3 (<< ${korvex_python_major}.${korvex_python_next_minor})")
  if(KORVEX_SHARED)
    string(PREPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${korvex_lib_depends}, ")
  endif()
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "asynchronous TCP, UDP, look-ups and SOCKS for Python 3
The module korvex makes the Korvex library's objects by class name and uses
them late-bound: attributes and calls go through the library's dispatch layer,
events call a handler's methods, and the loop runs on its own or inside
asyncio.")

# Every package gets /usr/share/doc/<package>/copyright and changelog.Debian.gz.
# The date is the configure time, or SOURCE_DATE_EPOCH where a build sets it.
string(TIMESTAMP korvex_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(changelog "${PROJECT_BINARY_DIR}/packaging/${package}/changelog.Debian")
  file(WRITE "${changelog}"
       "${package} (${korvex_deb_version}) unstable; urgency=medium\n\n"
       "  * Korvex ${PROJECT_VERSION}.\n\n"
       " -- ${KORVEX_PACKAGE_CONTACT}  ${korvex_changelog_date}\n")
  execute_process(COMMAND gzip -9nf "${changelog}" COMMAND_ERROR_IS_FATAL ANY)
  # Only in the packages: `make install` into a prefix installs no Debian files.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${changelog}.gz"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
