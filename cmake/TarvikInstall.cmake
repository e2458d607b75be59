# What `cmake --install` puts where, and the Debian package CPack makes of it.
#
#   bin/                     the driver, its codec companion, the infodriver host
#                            and its client, the debug viewer, the database tool,
#                            the console simulators (the driver starts the
#                            companion from its own folder)
#   lib/systemd/system/      tarvik-infodriver.service, tarvik@.service
#   lib/sysusers.d/          tarvik.conf: the services' system user
#   share/doc/tarvik/        README.md and its pictures
#
# The units name the programs by their installed paths, so they are written
# at install time from the prefix of that install (--prefix, or /usr in the
# package), not from the prefix the build was configured with.
include(GNUInstallDirs)

set(TARVIK_INSTALLED_PROGRAMS tarvik DIVeviv infodriver infoctl dbgview tarvik-dbinit swp08sim embersim)
set(installed)
foreach(program IN LISTS TARVIK_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    list(APPEND installed ${program})
  endif()
endforeach()
if(installed)
  install(TARGETS ${installed} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(units_src ${PROJECT_SOURCE_DIR}/dist/systemd)
set(units_out ${CMAKE_BINARY_DIR}/dist/systemd)
install(CODE "
  set(TARVIK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(TARVIK_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvik\")
  foreach(unit tarvik-infodriver.service tarvik@.service)
    configure_file(\"${units_src}/\${unit}.in\" \"${units_out}/\${unit}\" @ONLY)
    file(INSTALL \"${units_out}/\${unit}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
")
install(FILES ${units_src}/tarvik.sysusers DESTINATION lib/sysusers.d RENAME tarvik.conf)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvik)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvik/docs
        FILES_MATCHING PATTERN "*.png")

# The Debian package: tarvik_<version>_<arch>.deb, its dependencies found
# from the programs' shared libraries (dpkg-shlibdeps).
file(STRINGS ${PROJECT_SOURCE_DIR}/drivers/tarvik/TarvikDriver.h version_line REGEX "^#define TARVIK_VERSION ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TARVIK_PACKAGE_VERSION "${version_line}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${TARVIK_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvik developers <tarvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mixing console driver for the TOLVAN control system, with its host and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "Makes a broadcast mixing console appear to the control system as 4096 numbered text slots: router crosspoints over SW-P-08, console parameters as Ember through a codec companion. With the infodriver host, the debug viewer, the database tool, console simulators and systemd units for headless drivers.")
# Installed with the prefix the units are written for, under the package's
# staging root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/postinst ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
