# What `cmake --install` puts beside the program and the window library:
# the manual pages in English and Japanese, the shell completion, the
# systemd user units, and the README with the examples. The Debian packages
# are built from the same installation by debian/rules (dpkg-buildpackage),
# which sorts it into "tavrin" (component core: the program and everything
# here) and "tavrin-window" (component window: the window library, its
# desktop entry and icon).
include(GNUInstallDirs)

# Manual pages: tavrin(1) and mailprofile.ini(5), and their Japanese
# translations under man/ja. dh_compress compresses them for the package.
foreach(page tavrin.1 mailprofile.ini.5)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${CMAKE_SOURCE_DIR}/data/${page}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT core)
  install(FILES ${CMAKE_SOURCE_DIR}/data/ja/${page}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man${section} COMPONENT core)
endforeach()

# Completion of the options and file names in bash, where bash-completion
# looks for it by the command's name (for a prefix of ~/.local too:
# ~/.local/share/bash-completion/completions).
install(FILES ${CMAKE_SOURCE_DIR}/data/tavrin.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tavrin COMPONENT core)

include(${CMAKE_SOURCE_DIR}/cmake/systemd_units.cmake)

# The README and the examples, which work when copied as they are
# (examples/mailprofile.ini to ~/.config/tavrin/).
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT core)
# The picture the README shows, where its link finds it.
install(FILES ${CMAKE_SOURCE_DIR}/docs/settings_window.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT core)
install(FILES ${CMAKE_SOURCE_DIR}/examples/mailprofile.ini
              ${CMAKE_SOURCE_DIR}/examples/hello.txt
              ${CMAKE_SOURCE_DIR}/examples/sig.txt
              ${CMAKE_SOURCE_DIR}/examples/contacts.vcf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT core)
