# Packages made with CPack (`cpack` in a build folder).
set(CPACK_PACKAGE_NAME Tolvane)
set(CPACK_PACKAGE_VENDOR Tolvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Tolvane)

if(WIN32)
  # An installer and, for those who cannot install, a zip of the same files:
  # Tolvane-<version>-win64.exe and .zip.
  set(CPACK_GENERATOR NSIS ZIP)
  set(CPACK_PACKAGE_FILE_NAME Tolvane-${PROJECT_VERSION}-win64)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  # A 64-bit installer: a 32-bit one would not run where only 64-bit programs do.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  set(CPACK_NSIS_DISPLAY_NAME Tolvane)
  set(CPACK_NSIS_PACKAGE_NAME Tolvane)
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Tolvane)
  set(CPACK_NSIS_INSTALLED_ICON_NAME Tolvane.exe)
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/res/app.ico)
  set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/res/app.ico)
  # The Start-menu shortcut for the window; the programs lie in the installation folder itself.
  set(CPACK_PACKAGE_EXECUTABLES Tolvane Tolvane)
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
endif()

include(CPack)
