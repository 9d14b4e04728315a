# The systemd user units that deliver the outbox queue, installed where the
# user manager looks for them: <prefix>/lib/systemd/user for /usr (the
# distribution's place), else <prefix>/share/systemd/user, which is
# $XDG_DATA_HOME/systemd/user for `--prefix ~/.local` and in $XDG_DATA_DIRS
# for /usr/local. The service's ExecStart names the installed program by its
# full path, which a user manager's PATH need not hold (~/.local/bin). Both
# depend on the prefix given at install time (cmake --install --prefix), so
# they are worked out then.
set(TAVRIN_UNIT_FILES
    ${CMAKE_SOURCE_DIR}/data/systemd/tavrin-flush.path
    ${CMAKE_SOURCE_DIR}/data/systemd/tavrin-flush.timer)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(tavrin_units_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  else()
    set(tavrin_units_dir \"\${CMAKE_INSTALL_PREFIX}/share/systemd/user\")
  endif()
  set(TAVRIN_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavrin\")
  configure_file(\"${CMAKE_SOURCE_DIR}/data/systemd/tavrin-flush.service.in\"
                 \"${CMAKE_BINARY_DIR}/systemd/tavrin-flush.service\" @ONLY)
  file(INSTALL DESTINATION \"\${tavrin_units_dir}\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/systemd/tavrin-flush.service\"
             ${TAVRIN_UNIT_FILES})
" COMPONENT core)
