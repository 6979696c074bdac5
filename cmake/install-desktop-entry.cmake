# Run by `cmake --install`: writes the desktop entry with the program's path under the prefix
# this install really uses (`--prefix` may differ from the configured one) and installs it.
# Given: MURRELIX_APP_ID, MURRELIX_DESKTOP_IN, MURRELIX_DESKTOP_OUT, MURRELIX_BINDIR, MURRELIX_DATADIR.
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${MURRELIX_${dir}}")
    set(${dir} "${MURRELIX_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${MURRELIX_${dir}}")
  endif()
endforeach()
set(MURRELIX_EXEC "${BINDIR}/murrelix")
# The entry's quoting rules: a path with a space is one argument only in double quotes.
if(MURRELIX_EXEC MATCHES "[ \t]")
  set(MURRELIX_EXEC "\"${MURRELIX_EXEC}\"")
endif()
configure_file("${MURRELIX_DESKTOP_IN}" "${MURRELIX_DESKTOP_OUT}" @ONLY)
file(INSTALL "${MURRELIX_DESKTOP_OUT}" DESTINATION "${DATADIR}/applications")
