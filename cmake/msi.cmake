# CPack's External generator runs this once the files are staged: it builds
# <package file name>.msi from them with wixl (Debian's msitools) and cmake/Tolvane.wxs, signs it
# when a certificate was given, and hands it to CPack, which puts it beside the other packages.
find_program(TOLVANE_WIXL wixl)
if(NOT TOLVANE_WIXL)
  message(FATAL_ERROR "The MSI needs wixl, which is not installed (Debian: apt install wixl).")
endif()

set(staging ${CPACK_TEMPORARY_DIRECTORY})
set(work ${CPACK_TOPLEVEL_DIRECTORY})

# Every installed file must be in the WiX source, and every file it names must be installed: an
# MSI that silently lacks a program would be worse than none.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${staging} ${staging}/*)
file(STRINGS ${CPACK_TOLVANE_WXS} source_lines REGEX "Source=\"\\$\\(var\\.ProgramDir\\)/")
set(in_source)
foreach(line IN LISTS source_lines)
  string(REGEX REPLACE ".*Source=\"\\$\\(var\\.ProgramDir\\)/([^\"]+)\".*" "\\1" name "${line}")
  list(APPEND in_source ${name})
endforeach()
set(not_in_source ${installed})
list(REMOVE_ITEM not_in_source ${in_source})
set(not_installed ${in_source})
list(REMOVE_ITEM not_installed ${installed})
if(not_in_source OR not_installed)
  list(JOIN not_in_source ", " not_in_source)
  list(JOIN not_installed ", " not_installed)
  message(FATAL_ERROR "${CPACK_TOLVANE_WXS} does not match the installed files.\n"
                      "  installed but not in it: ${not_in_source}\n"
                      "  in it but not installed: ${not_installed}")
endif()

# wixl finds files by paths relative to where it runs, never by absolute ones.
file(RELATIVE_PATH program_dir ${work} ${staging})
file(COPY_FILE ${CPACK_TOLVANE_ICON} ${work}/Tolvane.ico)
set(msi ${work}/${CPACK_PACKAGE_FILE_NAME}.msi)
file(REMOVE ${msi})
execute_process(
  COMMAND ${TOLVANE_WIXL} --arch x64 --output ${msi} --define Version=${CPACK_PACKAGE_VERSION}
          --define ProgramDir=${program_dir} --define IconFile=Tolvane.ico ${CPACK_TOLVANE_WXS}
  WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS ${msi})
  file(REMOVE ${msi})
  message(FATAL_ERROR "wixl could not build ${msi}:\n${output}")
endif()

if(CPACK_TOLVANE_SIGN_SCRIPT)
  include(${CPACK_TOLVANE_SIGN_SCRIPT})
  tolvane_sign_in_place(${msi})
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
