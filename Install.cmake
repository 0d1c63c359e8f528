# What `cmake --install` puts under the prefix, and the Debian package `cpack -G DEB` makes of it:
#   bin/                                  the application, its card agent and the maintainers' tools
#   share/zevrin-razar/                   the resources (texts, colour tables, images, settings) and
#                                         the built-in ICC profiles (Profiles/)
#   share/applications, share/metainfo    the desktop entry and its AppStream description
#   share/icons/hicolor                   the application's icon
#   lib/udev/rules.d                      the rule that gives the camera backs' nodes to a group
#   share/man/man1                        a page per program, made from its --help (help2man)
set(zr_id com.zevrin.Razar)
set(zr_programs ZevrinRazar ZevrinCardAgent ZevrinImport ZevrinExport ZevrinTether ZevrinMakeCard
    ZevrinIFDReport ZevrinScsiCheck ZevrinConsole)
install(TARGETS ${zr_programs} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY Resources/ DESTINATION "${ZR_INSTALLED_RESOURCES}"
    PATTERN "*.desktop" EXCLUDE
    PATTERN "udev" EXCLUDE
    PATTERN "*.metainfo.xml.in" EXCLUDE)
install(DIRECTORY "${ZR_PROFILES_DIR}/" DESTINATION "${ZR_INSTALLED_RESOURCES}/Profiles")
install(FILES Resources/zevrin-razar.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
    RENAME "${zr_id}.desktop")
configure_file(Resources/${zr_id}.metainfo.xml.in "${CMAKE_BINARY_DIR}/${zr_id}.metainfo.xml" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/${zr_id}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(DIRECTORY Resources/Icons/hicolor DESTINATION "${CMAKE_INSTALL_DATADIR}/icons")
install(FILES Resources/udev/70-zevrin-razar-backs.rules DESTINATION lib/udev/rules.d)

# Manual pages from each program's --help and --version, where help2man is installed.
find_program(HELP2MAN_PROGRAM help2man)
if(HELP2MAN_PROGRAM)
    set(zr_pages)
    foreach(zr_program IN LISTS zr_programs)
        set(zr_page "${CMAKE_BINARY_DIR}/man/${zr_program}.1")
        add_custom_command(OUTPUT "${zr_page}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
            COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                "${HELP2MAN_PROGRAM}" --no-info --no-discard-stderr --section=1
                --name=${zr_program} --output=${zr_page} "$<TARGET_FILE:${zr_program}>"
            DEPENDS ${zr_program}
            COMMENT "Making the manual page of ${zr_program}")
        list(APPEND zr_pages "${zr_page}")
    endforeach()
    add_custom_target(ManualPages ALL DEPENDS ${zr_pages})
    install(FILES ${zr_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
    message(STATUS "help2man was not found: no manual pages")
endif()

set(CPACK_PACKAGE_NAME zevrin-razar)
set(CPACK_PACKAGE_VENDOR "Zevrin")
set(CPACK_PACKAGE_CONTACT "Zevrin Razar maintainers <maintainers@zevrin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Imports and exports the raw captures of Quellmarin camera backs' memory cards")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The run-time libraries' packages, as dpkg-shlibdeps finds them from the programs' links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
