# CPack runs this before it makes each package from its staged files (with a certificate given
# only): the programs go into the zip, the NSIS installer and the MSI signed.
include(${CPACK_TOLVANE_SIGN_SCRIPT})
file(GLOB_RECURSE programs LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/*.exe)
if(NOT programs)
  message(FATAL_ERROR "No program to sign in ${CPACK_TEMPORARY_DIRECTORY}.")
endif()
tolvane_sign_in_place(${programs})
