# Read by cpack before it builds the package. Every file in the package carries the time
# SOURCE_DATE_EPOCH names; when it is unset, the time of the source tree's last commit, so that two
# builds of one commit give the same package byte for byte.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  if(CPACK_FWPACK_GIT)
    execute_process(COMMAND "${CPACK_FWPACK_GIT}" -C "${CPACK_FWPACK_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(STATUS "No commit to take the package's file times from: they are the time of packing "
      "(set SOURCE_DATE_EPOCH for a reproducible package)")
  endif()
endif()
