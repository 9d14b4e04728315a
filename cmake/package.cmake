# Installation of the manual page, and the Debian package built by
# `cpack -G DEB` from a configured build folder.
include(GNUInstallDirs)
install(FILES ${CMAKE_SOURCE_DIR}/data/tavrin.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The systemd user units that deliver the outbox queue; systemd looks for
# user units in <prefix>/lib/systemd/user for /usr and /usr/local alike.
install(FILES ${CMAKE_SOURCE_DIR}/data/systemd/tavrin-flush.service
              ${CMAKE_SOURCE_DIR}/data/systemd/tavrin-flush.path
              ${CMAKE_SOURCE_DIR}/data/systemd/tavrin-flush.timer
        DESTINATION lib/systemd/user)

set(CPACK_PACKAGE_NAME "tavrin")
set(CPACK_PACKAGE_VENDOR "Tavrin for Linux")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "send a prepared mail file through the workstation's mail system")
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrin sends a text file with TO: and SUB: header lines as an e-mail\n\
message, to all recipients at once or to each one, through a Maildir outbox,\n\
a sendmail-compatible program or SMTP submission. It has a Japanese user\n\
interface and a small settings window.")
set(CPACK_PACKAGE_CONTACT "Tavrin developers <tavrin@tavrin.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries come from dpkg-shlibdeps; the font is needed for the Japanese
# window and message boxes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-ipafont-gothic | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "msmtp-mta | default-mta | mail-transport-agent")
include(CPack)
