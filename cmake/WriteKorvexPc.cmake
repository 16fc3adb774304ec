# Writes korvex.pc at install time, when CMAKE_INSTALL_PREFIX is the prefix actually
# installed to. The caller sets KORVEX_PC_TEMPLATE, KORVEX_PC_OUTPUT, KORVEX_PC_LIBDIR,
# KORVEX_PC_INCLUDEDIR, KORVEX_PC_VERSION and KORVEX_PC_REQUIRES_PRIVATE.
set(KORVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
# Directories given relative to the prefix stay relative to ${prefix} in the file, so
# pkg-config's --define-variable=prefix=... still moves them.
foreach(dir KORVEX_PC_LIBDIR KORVEX_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()
configure_file("${KORVEX_PC_TEMPLATE}" "${KORVEX_PC_OUTPUT}" @ONLY)
