# What `runbelt info` reports about this build, written into the runbelt
# package at install time: the extension's own surface stays as it is.
# Settings are named when they differ from their defaults; the values of the
# key material never leave the build.
set(_rb_changed_settings "")
foreach(_rb_setting IN ITEMS RUNBELT_PAYLOAD_IKM RUNBELT_PAYLOAD_INFO RUNBELT_PAYLOAD_NONCE)
  if(NOT "${${_rb_setting}}" STREQUAL "${_rb_default_${_rb_setting}}")
    list(APPEND _rb_changed_settings "\"${_rb_setting}\"")
  endif()
endforeach()
if(RUNBELT_SANITIZE)
  list(APPEND _rb_changed_settings "\"RUNBELT_SANITIZE\"")
endif()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND _rb_changed_settings "\"CMAKE_BUILD_TYPE\"")
endif()
list(JOIN _rb_changed_settings ", " _rb_changed_settings)
get_filename_component(_rb_openssl_library "${OPENSSL_CRYPTO_LIBRARY}" NAME)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.json.in ${CMAKE_CURRENT_BINARY_DIR}/runbelt/_build_info.json @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/runbelt/_build_info.json DESTINATION runbelt)
# The schema travels inside the package too, so an installed user can
# generate request classes from it (runbelt.proto_path()).
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/proto/treadmill.proto DESTINATION runbelt/proto)
