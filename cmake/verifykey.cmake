# The public key that verifies every ".sig" file, compiled into the target
# QC3_VERIFY_KEY_TARGET names (the release-format library).
# Expects the DER form of a PKCS#1 RSAPublicKey with a 1024-bit modulus.
#
# There is no default: an updater that trusts the wrong key installs whatever
# its holder signs, so every configure names its key. "dev" stands for
# keys/dev-verify-key.der, whose private half is in this repository: tests and
# demos only.
set(QC3_DEV_VERIFY_KEY ${PROJECT_SOURCE_DIR}/keys/dev-verify-key.der)
set(QC3_VERIFY_KEY "" CACHE STRING
    "Key that verifies the product ini signatures: path of a DER PKCS#1 RSAPublicKey (1024 bits), or dev for the development key")
# Build directories from before "dev" existed hold a file path type, under which
# CMake would turn a later -DQC3_VERIFY_KEY=dev into <build dir>/dev.
set_property(CACHE QC3_VERIFY_KEY PROPERTY TYPE STRING)

set(_qc3_key_choice "${QC3_VERIFY_KEY}")
get_filename_component(_qc3_key_name "${_qc3_key_choice}" NAME)
if(_qc3_key_name STREQUAL "dev" AND NOT EXISTS "${_qc3_key_choice}")
  set(_qc3_key_choice dev)
  set_property(CACHE QC3_VERIFY_KEY PROPERTY VALUE dev)
endif()

if(_qc3_key_choice STREQUAL "")
  message(FATAL_ERROR
    "QC3_VERIFY_KEY is not set. Choose the key the updater trusts for product ini "
    "signatures:\n"
    "  -DQC3_VERIFY_KEY=/path/to/verify.der   a release build, with the public key made by "
    "'qc3-publish keygen'\n"
    "  -DQC3_VERIFY_KEY=dev                   tests and demos: keys/dev-verify-key.der, whose "
    "private half is public (make passes this)")
elseif(_qc3_key_choice STREQUAL "dev")
  set(_qc3_key_path ${QC3_DEV_VERIFY_KEY})
  message(STATUS "QC3_VERIFY_KEY=dev: this build trusts the development key, whose private "
                 "half is public; not for release")
else()
  get_filename_component(_qc3_key_path "${_qc3_key_choice}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  if(NOT EXISTS "${_qc3_key_path}" OR IS_DIRECTORY "${_qc3_key_path}")
    message(FATAL_ERROR "QC3_VERIFY_KEY: no key file at ${_qc3_key_path} (give a key file, or "
                        "dev for the development key)")
  endif()
  if(_qc3_key_path STREQUAL QC3_DEV_VERIFY_KEY)
    message(WARNING "This build trusts the development key (keys/dev-verify-key.der), whose "
                    "private half is public. Say -DQC3_VERIFY_KEY=dev for tests and demos, "
                    "and a real key for release builds.")
  endif()
endif()

file(READ "${_qc3_key_path}" _qc3_key_hex HEX)
string(LENGTH "${_qc3_key_hex}" _qc3_key_hex_length)
math(EXPR QC3_VERIFY_KEY_LENGTH "${_qc3_key_hex_length} / 2")
# A 1024-bit modulus with exponent 65537 encodes to 140 bytes; anything far
# off is not the expected key form and would fail every check at run time.
if(QC3_VERIFY_KEY_LENGTH LESS 100 OR QC3_VERIFY_KEY_LENGTH GREATER 200)
  message(FATAL_ERROR "QC3_VERIFY_KEY: ${_qc3_key_path} has ${QC3_VERIFY_KEY_LENGTH} bytes; "
                      "expected the DER RSAPublicKey of a 1024-bit key (140 bytes)")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," QC3_VERIFY_KEY_BYTES "${_qc3_key_hex}")

configure_file(${PROJECT_SOURCE_DIR}/cmake/verifykey.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/verifykey.cpp @ONLY)
# Reconfigure when the key file changes, so the embedded bytes follow it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_qc3_key_path}")
target_sources(${QC3_VERIFY_KEY_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/verifykey.cpp)
