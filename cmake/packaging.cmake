# Packages of what `cmake --install` installs, made by CPack (`cpack` in a build folder): the
# Debian package on Linux; on Windows an NSIS installer, an MSI and a zip, signed when a
# certificate is given (cmake/signing.cmake).
# Values reach CPack as written here: quotes, backslashes and dollars in NSIS lines included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME Tolvane)
set(CPACK_PACKAGE_VENDOR Tolvane)
set(CPACK_PACKAGE_CONTACT "The Tolvane developers <dev@tolvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 columns, as Debian's description wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "Loads a new firmware image into a TQX318 instrument over the network: the\n\
Tolvane window for the operator's desk, tolvane-cli for terminals, scripts\n\
and production lines (several instruments at once, a JSON Lines report,\n\
retries), and tolvane-instrument, a simulated instrument for bench tests.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Tolvane)

if(WIN32)
  # An installer, an MSI for managed deployment and, for those who cannot install, a zip of the
  # same files: Tolvane-<version>-win64.exe, .msi and .zip. CPack has no generator for wixl: its
  # External generator stages the files and runs cmake/msi.cmake on them (and leaves the .json
  # that lists them beside the packages).
  set(CPACK_GENERATOR NSIS ZIP External)
  set(CPACK_PACKAGE_FILE_NAME Tolvane-${PROJECT_VERSION}-win64)
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/msi.cmake)
  set(CPACK_TOLVANE_WXS ${CMAKE_CURRENT_LIST_DIR}/Tolvane.wxs)
  set(CPACK_TOLVANE_ICON ${PROJECT_SOURCE_DIR}/res/app.ico)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  # A 64-bit installer: a 32-bit one would not run where only 64-bit programs do.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  # The uninstaller runs from a copy of itself in the user's Temp (~nsu*.tmp\Un.exe), which the
  # system would delete only at the next restart. As the copy ends, a hidden command prompt deletes
  # that folder once the copy has gone: after 1, 5 and 15 s while it is still there (a ping on
  # loopback is the command prompt's pause), from outside it (its working folder is Temp).
  set(pause_then_delete "ping -n PAUSE 127.0.0.1 >nul & if exist \"$EXEDIR\" rd /s /q \"$EXEDIR\"")
  set(delete_steps)
  foreach(pause IN ITEMS 2 5 11)
    string(REPLACE PAUSE ${pause} step "${pause_then_delete}")
    list(APPEND delete_steps "${step}")
  endforeach()
  list(JOIN delete_steps " & " delete_steps)
  string(APPEND CPACK_NSIS_DEFINES "
Function un.onUninstSuccess
  StrLen $0 \"$TEMP\\~nsu\"
  StrCpy $1 $EXEDIR $0
  StrCmp $1 \"$TEMP\\~nsu\" 0 +3
    SetOutPath $TEMP
    ExecShell \"\" \"$SYSDIR\\cmd.exe\" '/d /q /c ${delete_steps}' SW_HIDE
FunctionEnd")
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
  # The installer keeps its folder in Software\<vendor>\<key>. CPack's uninstaller removes that key
  # only, leaving the vendor's key empty; this removes both (the vendor's only when it is empty).
  set(installer_key "Software\\${CPACK_PACKAGE_VENDOR}\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}")
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "DeleteRegKey SHCTX \"${installer_key}\"
  DeleteRegKey /ifempty SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\"")

  include(${CMAKE_CURRENT_LIST_DIR}/signing.cmake)
  if(TOLVANE_SIGN_SCRIPT)
    set(CPACK_TOLVANE_SIGN_SCRIPT ${TOLVANE_SIGN_SCRIPT})
    list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sign-staged-programs.cmake)
    # makensis signs the uninstaller as it writes it into the installer, then the installer.
    set(sign_command "\"${CMAKE_COMMAND}\" -P \"${TOLVANE_SIGN_SCRIPT}\" \"%1\"")
    string(APPEND CPACK_NSIS_DEFINES "\n!uninstfinalize '${sign_command}' = 0"
                                     "\n!finalize '${sign_command}' = 0")
  endif()
else()
  # tolvane_<version>_<architecture>.deb, from the ci preset: cpack --preset deb
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_NAME tolvane)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the programs link, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
