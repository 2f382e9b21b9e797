# The packaged build. Everything the program reads at run time lies in one bundle directory
# (the program, its window module, the client files, the meta files and the marker that
# makes it run frozen); a launcher on the PATH, a desktop entry and an icon sit outside it.
# `cpack` on any build tree makes the Debian package; scripts/package also turns the
# bundle into a signed update archive.

set(ORVELLE_BUNDLE_DIR "opt/orvelle" CACHE STRING "Bundle directory, relative to the install root")
set(_pkg ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg})
file(WRITE ${_pkg}/orvelle.bundle
     "Orvelle runs from this directory as a packaged bundle and updates it as a whole.\n")
# Relative, so that the launcher also works in an install below another root.
file(RELATIVE_PATH _launcher_target /usr/bin /${ORVELLE_BUNDLE_DIR}/orvelle)
file(CREATE_LINK ${_launcher_target} ${_pkg}/orvelle SYMBOLIC)

# cpack and `cmake --install` must not build every test and benchmark of a tree first;
# scripts/package builds what the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_src ${CMAKE_CURRENT_SOURCE_DIR})
install(TARGETS orvelle RUNTIME DESTINATION ${ORVELLE_BUNDLE_DIR} COMPONENT bundle)
if(TARGET orvelle_webview_gtk)
  install(TARGETS orvelle_webview_gtk LIBRARY DESTINATION ${ORVELLE_BUNDLE_DIR} COMPONENT bundle)
endif()
install(DIRECTORY ${_src}/orvelle/client/templates ${_src}/orvelle/client/static
        DESTINATION ${ORVELLE_BUNDLE_DIR} COMPONENT bundle)
install(FILES ${_src}/CHANGELOG.md ${_src}/README.md ${_pkg}/orvelle.bundle
        DESTINATION ${ORVELLE_BUNDLE_DIR} COMPONENT bundle)
install(FILES ${_pkg}/orvelle DESTINATION usr/bin COMPONENT desktop)
install(FILES ${_src}/packaging/orvelle.desktop DESTINATION usr/share/applications COMPONENT desktop)
install(FILES ${_src}/packaging/orvelle.svg DESTINATION usr/share/icons/hicolor/scalable/apps
        COMPONENT desktop)

# The package version is the front end's release version (the one in version.json), in
# Debian's order: a pre-release tag sorts before its release ("0.2.0dev" -> "0.2.0~dev").
file(READ ${_src}/frontend/package.json _package_json)
string(JSON ORVELLE_RELEASE_VERSION GET ${_package_json} version)
string(REGEX REPLACE "^([0-9.]+)(dev|a|b|rc)" "\\1~\\2" _deb_version "${ORVELLE_RELEASE_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvelle)
set(CPACK_PACKAGE_VENDOR "Tesbrin")
set(CPACK_PACKAGE_VERSION ${_deb_version})
set(CPACK_PACKAGE_CONTACT "Tesbrin <orvelle@orvelle.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fast desktop e-mail client for IMAP and SMTP accounts")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orvelle reads and sends mail from IMAP and SMTP accounts in a native window,
keeps a local cache of folders and contacts, and updates itself from a signed channel.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORVELLE_WEBSITE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links open in the user's browser through GLib's "gio open" (a program, not a library).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libglib2.0-bin")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL bundle desktop)
include(CPack)
