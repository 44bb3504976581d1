# Authenticode signatures on what the Windows packages ship, when a code-signing certificate is
# given at configure time:
#   cmake --preset windows -DTOLVANE_SIGN_CERT=cert.pem -DTOLVANE_SIGN_KEY=key.pem
#         [-DTOLVANE_SIGN_TIMESTAMP_URL=http://timestamp.example.com]
# cpack then signs, with osslsigncode and SHA-256, the programs inside every package, the NSIS
# installer and the uninstaller it writes, and the MSI. Without a certificate nothing is signed.
# Sets TOLVANE_SIGN_SCRIPT (the script that signs files in place) when signing is on.
set(TOLVANE_SIGN_CERT "" CACHE FILEPATH
    "Code-signing certificate (PEM) for the Windows programs and installers; empty: no signing")
set(TOLVANE_SIGN_KEY "" CACHE FILEPATH "The certificate's private key (PEM, not encrypted)")
set(TOLVANE_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 timestamp server for the signatures; empty: no timestamp (the build needs no network)")
unset(TOLVANE_SIGN_SCRIPT)

if(NOT TOLVANE_SIGN_CERT AND NOT TOLVANE_SIGN_KEY)
  if(TOLVANE_SIGN_TIMESTAMP_URL)
    message(FATAL_ERROR "TOLVANE_SIGN_TIMESTAMP_URL is set, but there is nothing to sign with: "
                        "give TOLVANE_SIGN_CERT and TOLVANE_SIGN_KEY too.")
  endif()
  return()
endif()
if(NOT TOLVANE_SIGN_CERT OR NOT TOLVANE_SIGN_KEY)
  message(FATAL_ERROR "Signing needs both TOLVANE_SIGN_CERT (the certificate) and "
                      "TOLVANE_SIGN_KEY (its private key); only one is given.")
endif()

# Both files are read here, so that a wrong path or file shows now rather than at packaging time.
foreach(setting IN ITEMS TOLVANE_SIGN_CERT TOLVANE_SIGN_KEY)
  if(NOT EXISTS "${${setting}}" OR IS_DIRECTORY "${${setting}}")
    message(FATAL_ERROR "${setting}: no such file: ${${setting}}")
  endif()
endforeach()
file(STRINGS "${TOLVANE_SIGN_CERT}" certificate_begin REGEX "^-----BEGIN CERTIFICATE-----")
if(NOT certificate_begin)
  message(FATAL_ERROR "TOLVANE_SIGN_CERT: ${TOLVANE_SIGN_CERT} holds no PEM certificate "
                      "(-----BEGIN CERTIFICATE-----).")
endif()
file(STRINGS "${TOLVANE_SIGN_KEY}" key_begin REGEX "^-----BEGIN [A-Z ]*PRIVATE KEY-----")
if(NOT key_begin)
  message(FATAL_ERROR "TOLVANE_SIGN_KEY: ${TOLVANE_SIGN_KEY} holds no PEM private key "
                      "(-----BEGIN PRIVATE KEY-----).")
endif()
file(STRINGS "${TOLVANE_SIGN_KEY}" key_encrypted REGEX "ENCRYPTED")
if(key_encrypted)
  # osslsigncode would ask for the password on the terminal, which a build does not have.
  message(FATAL_ERROR "TOLVANE_SIGN_KEY: ${TOLVANE_SIGN_KEY} is encrypted, and the build cannot "
                      "type its password. Give a decrypted copy kept on the build machine only "
                      "(openssl pkey -in key.pem -out build-key.pem).")
endif()
if(TOLVANE_SIGN_TIMESTAMP_URL AND NOT TOLVANE_SIGN_TIMESTAMP_URL MATCHES "^https?://[^ ]+$")
  message(FATAL_ERROR "TOLVANE_SIGN_TIMESTAMP_URL: not an http:// or https:// address: "
                      "${TOLVANE_SIGN_TIMESTAMP_URL}")
endif()

find_program(TOLVANE_OSSLSIGNCODE osslsigncode)
if(NOT TOLVANE_OSSLSIGNCODE)
  message(FATAL_ERROR "Signing needs osslsigncode, which is not installed "
                      "(Debian: apt install osslsigncode).")
endif()

set(TOLVANE_SIGN_COMMAND ${TOLVANE_OSSLSIGNCODE} sign -certs ${TOLVANE_SIGN_CERT}
                         -key ${TOLVANE_SIGN_KEY} -h sha256 -n ${PROJECT_NAME})
if(TOLVANE_SIGN_TIMESTAMP_URL)
  list(APPEND TOLVANE_SIGN_COMMAND -ts ${TOLVANE_SIGN_TIMESTAMP_URL})
endif()
set(TOLVANE_SIGN_SCRIPT ${PROJECT_BINARY_DIR}/authenticode-sign.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/authenticode-sign.cmake.in ${TOLVANE_SIGN_SCRIPT} @ONLY)
message(STATUS "Windows packages: signed with ${TOLVANE_SIGN_CERT}")
