# Writes and installs korvex.pc at install time, when CMAKE_INSTALL_PREFIX is the prefix
# actually installed to. The caller sets KORVEX_PC_TEMPLATE, KORVEX_PC_BINARY_DIR,
# KORVEX_PC_LIBDIR, KORVEX_PC_INCLUDEDIR, KORVEX_PC_VERSION and
# KORVEX_PC_REQUIRES_PRIVATE.
set(KORVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${KORVEX_PC_LIBDIR}")
  set(destination "${KORVEX_PC_LIBDIR}/pkgconfig")
else()
  set(destination "${CMAKE_INSTALL_PREFIX}/${KORVEX_PC_LIBDIR}/pkgconfig")
endif()
# Directories given relative to the prefix stay relative to ${prefix} in the file, so
# pkg-config's --define-variable=prefix=... still moves them.
foreach(dir KORVEX_PC_LIBDIR KORVEX_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()
# One file per destination: installs to different prefixes at once (a package build
# beside a test's scratch install) must not write each other's file.
string(MD5 key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(written "${KORVEX_PC_BINARY_DIR}/pkgconfig/${key}/korvex.pc")
configure_file("${KORVEX_PC_TEMPLATE}" "${written}" @ONLY)
# file(INSTALL) puts DESTDIR in front and records the file in the install manifest.
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${written}")
# Only the installed copy is kept: every scratch prefix would leave a folder here.
file(REMOVE_RECURSE "${KORVEX_PC_BINARY_DIR}/pkgconfig/${key}")
