# The reply verify key as a build setting: checked, and written into the file that
# the call engine is linked with (rpc/reply_check.h).

# tarvo_reply_key_source(<out.cc> <hex or empty>): the file that holds a verify key for
# the call engine (rpc/reply_check.h), checked as the setting is.
function(tarvo_reply_key_source out hex setting)
  if(hex STREQUAL "")
    set(TARVO_REPLY_KEY_SET false)
    set(TARVO_REPLY_KEY_BYTES "0")
  else()
    string(LENGTH "${hex}" _len)
    if(NOT hex MATCHES "^[0-9a-fA-F]+$" OR NOT _len EQUAL 64)
      message(FATAL_ERROR
        "${setting} must be an Ed25519 public key as exactly 64 hexadecimal digits "
        "(0-9, a-f), byte 0 first, as tarvo-service --new-signing-key prints it; got "
        "${_len} characters${_tarvo_reply_key_note}. Leave it empty for a library that "
        "does not check reply signatures.")
    endif()
    set(TARVO_REPLY_KEY_SET true)
    set(_bytes "")
    foreach(_i RANGE 0 62 2)
      string(SUBSTRING "${hex}" ${_i} 2 _byte)
      string(APPEND _bytes "0x${_byte}, ")
    endforeach()
    set(TARVO_REPLY_KEY_BYTES "${_bytes}")
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/reply_verify_key.cc.in ${out} @ONLY)
endfunction()

