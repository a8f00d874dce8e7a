# The public key that verifies every ".sig" file, compiled into updatercore.
# Expects the DER form of a PKCS#1 RSAPublicKey with a 1024-bit modulus.
set(QC3_DEV_VERIFY_KEY ${PROJECT_SOURCE_DIR}/keys/dev-verify-key.der)
set(QC3_VERIFY_KEY ${QC3_DEV_VERIFY_KEY} CACHE FILEPATH
    "DER PKCS#1 RSAPublicKey (1024 bits) that verifies the product ini signatures")

get_filename_component(_qc3_key_path "${QC3_VERIFY_KEY}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
if(NOT EXISTS "${_qc3_key_path}" OR IS_DIRECTORY "${_qc3_key_path}")
  message(FATAL_ERROR "QC3_VERIFY_KEY: no key file at ${_qc3_key_path}")
endif()
if(_qc3_key_path STREQUAL QC3_DEV_VERIFY_KEY)
  message(WARNING "This build trusts the development key (keys/dev-verify-key.der), whose "
                  "private half is public. Configure release builds with "
                  "-DQC3_VERIFY_KEY=/path/to/real-key.der.")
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
target_sources(updatercore PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/verifykey.cpp)
