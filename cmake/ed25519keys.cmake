# The public keys that may make the ".ed25519" signature of a product ini,
# compiled into the target QC3_ED25519_KEYS_TARGET names (the release-format
# library). Each is a file of the 32 raw bytes of an Ed25519 public key, as
# 'qc3-publish keygen --ed25519-public' writes it.
#
# A list, so that a key can be replaced: an updater that trusts both the old
# key and its successor ships first, and releases signed by the successor
# follow once it is installed everywhere. Kept short: each key is one more
# key that can sign releases.
#
# There is no default, as for QC3_VERIFY_KEY: an updater that trusts the
# wrong key installs whatever its holder signs. "dev" stands for
# keys/dev-ed25519-verify-key, whose private half is in this repository:
# tests and demos only.
set(QC3_DEV_ED25519_KEY ${PROJECT_SOURCE_DIR}/keys/dev-ed25519-verify-key)
set(QC3_ED25519_MAX_KEYS 4)
set(QC3_ED25519_KEYS "" CACHE STRING
    "Keys that verify the product ini Ed25519 signatures: a ;-separated list of 32-byte public key files, dev for the development key")
set_property(CACHE QC3_ED25519_KEYS PROPERTY TYPE STRING)

if(QC3_ED25519_KEYS STREQUAL "")
  message(FATAL_ERROR
    "QC3_ED25519_KEYS is not set. Choose the keys the updater trusts for the Ed25519 "
    "signatures of product inis:\n"
    "  -DQC3_ED25519_KEYS=/path/to/ed25519.pub          a release build, with the public key "
    "made by 'qc3-publish keygen'\n"
    "  -DQC3_ED25519_KEYS=/path/old.pub;/path/new.pub   while a key is being replaced by its "
    "successor\n"
    "  -DQC3_ED25519_KEYS=dev                           tests and demos: "
    "keys/dev-ed25519-verify-key, whose private half is public (make passes this)")
endif()

set(_qc3_ed25519_paths)
foreach(_qc3_ed25519_choice IN LISTS QC3_ED25519_KEYS)
  string(STRIP "${_qc3_ed25519_choice}" _qc3_ed25519_choice)
  if(_qc3_ed25519_choice STREQUAL "")
    continue()
  endif()
  if(_qc3_ed25519_choice STREQUAL "dev")
    set(_qc3_ed25519_path ${QC3_DEV_ED25519_KEY})
    message(STATUS "QC3_ED25519_KEYS names dev: this build trusts the development Ed25519 key, "
                   "whose private half is public; not for release")
  else()
    get_filename_component(_qc3_ed25519_path "${_qc3_ed25519_choice}" ABSOLUTE
                           BASE_DIR ${PROJECT_SOURCE_DIR})
    if(NOT EXISTS "${_qc3_ed25519_path}" OR IS_DIRECTORY "${_qc3_ed25519_path}")
      message(FATAL_ERROR "QC3_ED25519_KEYS: no key file at ${_qc3_ed25519_path} (give public "
                          "key files, or dev for the development key)")
    endif()
    if(_qc3_ed25519_path STREQUAL QC3_DEV_ED25519_KEY)
      message(WARNING "This build trusts the development Ed25519 key "
                      "(keys/dev-ed25519-verify-key), whose private half is public. Say "
                      "-DQC3_ED25519_KEYS=dev for tests and demos, and real keys for release "
                      "builds.")
    endif()
  endif()
  list(APPEND _qc3_ed25519_paths "${_qc3_ed25519_path}")
endforeach()
list(REMOVE_DUPLICATES _qc3_ed25519_paths)

list(LENGTH _qc3_ed25519_paths QC3_ED25519_KEY_COUNT)
if(QC3_ED25519_KEY_COUNT EQUAL 0)
  message(FATAL_ERROR "QC3_ED25519_KEYS names no key file (give public key files, or dev for "
                      "the development key)")
endif()
if(QC3_ED25519_KEY_COUNT GREATER QC3_ED25519_MAX_KEYS)
  message(FATAL_ERROR "QC3_ED25519_KEYS names ${QC3_ED25519_KEY_COUNT} keys; at most "
                      "${QC3_ED25519_MAX_KEYS} (the current key and its successors)")
endif()

set(QC3_ED25519_KEY_BYTES "")
set(QC3_ED25519_KEY_SOURCES "")
foreach(_qc3_ed25519_path IN LISTS _qc3_ed25519_paths)
  file(READ "${_qc3_ed25519_path}" _qc3_ed25519_hex HEX)
  string(LENGTH "${_qc3_ed25519_hex}" _qc3_ed25519_hex_length)
  math(EXPR _qc3_ed25519_length "${_qc3_ed25519_hex_length} / 2")
  if(NOT _qc3_ed25519_length EQUAL 32)
    message(FATAL_ERROR "QC3_ED25519_KEYS: ${_qc3_ed25519_path} has ${_qc3_ed25519_length} "
                        "bytes; expected the 32 raw bytes of an Ed25519 public key, as "
                        "'qc3-publish keygen --ed25519-public' writes it")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _qc3_ed25519_bytes "${_qc3_ed25519_hex}")
  string(APPEND QC3_ED25519_KEY_BYTES "{${_qc3_ed25519_bytes}},")
  get_filename_component(_qc3_ed25519_name "${_qc3_ed25519_path}" NAME)
  string(APPEND QC3_ED25519_KEY_SOURCES " ${_qc3_ed25519_name}")
  # Reconfigure when a key file changes, so the embedded bytes follow it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_qc3_ed25519_path}")
endforeach()
string(STRIP "${QC3_ED25519_KEY_SOURCES}" QC3_ED25519_KEY_SOURCES)

configure_file(${PROJECT_SOURCE_DIR}/cmake/ed25519keys.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/ed25519keys.cpp @ONLY)
target_sources(${QC3_ED25519_KEYS_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/ed25519keys.cpp)
