# The envelope key is a build setting: 32 hexadecimal digits, byte 0 first. It is
# compiled into the call engine only; the cipher itself takes keys as arguments.
set(TARVO_ENVELOPE_KEY "" CACHE STRING
    "Envelope cipher key shared with the service: 32 hex digits, byte 0 first")

if(TARVO_ENVELOPE_KEY STREQUAL "")
  message(FATAL_ERROR
    "TARVO_ENVELOPE_KEY is not set. Pass the service's envelope key as 32 hex digits, "
    "byte 0 first, e.g. -DTARVO_ENVELOPE_KEY=00112233445566778899aabbccddeeff "
    "(scripts/test passes a development key).")
endif()
if(NOT TARVO_ENVELOPE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR
    "TARVO_ENVELOPE_KEY must hold only hexadecimal digits (0-9, a-f): 32 of them, "
    "byte 0 first. Got a value with other characters.")
endif()
string(LENGTH "${TARVO_ENVELOPE_KEY}" _tarvo_key_len)
if(NOT _tarvo_key_len EQUAL 32)
  message(FATAL_ERROR
    "TARVO_ENVELOPE_KEY must be exactly 32 hex digits (16 bytes); got ${_tarvo_key_len}.")
endif()

set(_tarvo_key_bytes "")
foreach(_i RANGE 0 30 2)
  string(SUBSTRING "${TARVO_ENVELOPE_KEY}" ${_i} 2 _byte)
  string(APPEND _tarvo_key_bytes "0x${_byte}, ")
endforeach()
set(TARVO_ENVELOPE_KEY_BYTES "${_tarvo_key_bytes}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/envelope_key.h.in
               ${PROJECT_BINARY_DIR}/generated/wire/compiled_envelope_key.h @ONLY)

# Links the compiled-in key into the one target that may use it.
add_library(tarvo_compiled_key INTERFACE)
target_include_directories(tarvo_compiled_key INTERFACE ${PROJECT_BINARY_DIR}/generated)

# The reply verify key is an optional build setting: an Ed25519 public key as 64 hex
# digits, byte 0 first (tarvo-service --new-signing-key prints one). With it, the
# library hands a host only replies signed with the matching secret key; without it,
# the library sends and accepts exactly what it did before signed replies existed.
set(TARVO_REPLY_VERIFY_KEY "" CACHE STRING
    "Optional Ed25519 public key (64 hex digits) that every reply must be signed for")

include(TarvoReplyKey)

if(NOT TARVO_REPLY_VERIFY_KEY STREQUAL "" AND NOT TARVO_REPLY_VERIFY_KEY MATCHES "^[0-9a-fA-F]+$")
  set(_tarvo_reply_key_note " and characters other than hexadecimal digits")
endif()
tarvo_reply_key_source(${PROJECT_BINARY_DIR}/generated/reply_key/configured.cc
                       "${TARVO_REPLY_VERIFY_KEY}" TARVO_REPLY_VERIFY_KEY)
unset(_tarvo_reply_key_note)
