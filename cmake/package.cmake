# Installation of the manual page and the package documents, and the Debian
# packages built by `cpack -G DEB` from a configured build folder: "tavrin",
# the program alone, which needs no desktop (Qt, X11, fonts), and
# "tavrin-window", its settings window and message boxes, which the first
# recommends.
include(GNUInstallDirs)

# Debian wants the manual page and the changelog compressed the reproducible
# way: gzip -9 without a name or time stamp.
set(tavrin_gzipped)
foreach(file tavrin.1 debian/changelog)
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_BINARY_DIR}/package/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
    COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh
            ${CMAKE_SOURCE_DIR}/data/${file} ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/data/${file}
    VERBATIM)
  list(APPEND tavrin_gzipped ${out})
endforeach()
add_custom_target(tavrin_package_documents ALL DEPENDS ${tavrin_gzipped})

install(FILES ${CMAKE_BINARY_DIR}/package/tavrin.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT core)
foreach(component_package core:tavrin window:tavrin-window)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz
                ${CMAKE_SOURCE_DIR}/data/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endforeach()
include(${CMAKE_SOURCE_DIR}/cmake/systemd_units.cmake)

set(CPACK_PACKAGE_NAME "tavrin")
set(CPACK_PACKAGE_VENDOR "Tavrin for Linux")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package's description starts with its own summary line, so no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY (CPack would put it before both).
set(CPACK_PACKAGE_CONTACT "Tavrin developers <tavrin@tavrin.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL core window)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
# The libraries of each package come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CORE_PACKAGE_NAME "tavrin")
set(CPACK_COMPONENT_CORE_DESCRIPTION
    "send a prepared mail file through the workstation's mail system\n\
Tavrin sends a text file with TO: and SUB: header lines as an e-mail\n\
message, to all recipients at once or to each one, through a Maildir outbox,\n\
a sendmail-compatible program or SMTP submission. It has a Japanese user\n\
interface and reports problems on standard error, or in message boxes with\n\
the tavrin-window package.")
set(CPACK_DEBIAN_CORE_PACKAGE_RECOMMENDS
    "default-mta | mail-transport-agent, tavrin-window")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME "tavrin-window")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
    "settings window and message boxes for Tavrin\n\
The small Japanese settings window of Tavrin, which chooses the default\n\
signature file and sending mode, and the message boxes in which Tavrin\n\
reports problems when it runs on a desktop. Tavrin loads them only when it\n\
shows one.")
# The window and the boxes are set in a Japanese face.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS
    "tavrin (= ${PROJECT_VERSION}), fonts-ipafont-gothic | fonts-noto-cjk")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION "mail")
# The desktop entry starts the program of the tavrin package, which this one
# depends on; lintian looks for it in this package only.
install(FILES ${CMAKE_SOURCE_DIR}/data/debian/tavrin-window.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME tavrin-window COMPONENT window)
# Qt's own Japanese texts for the buttons of the boxes and the file dialog.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "qt6-translations-l10n")
include(CPack)
