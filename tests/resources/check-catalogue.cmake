# cmake -DMSGFMT=... -DPO=... -P check-catalogue.cmake
# Fails when msgfmt's checks fail or when an entry is fuzzy or untranslated.
execute_process(
  COMMAND ${MSGFMT} -c --check-format --statistics -o /dev/null ${PO}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
message(STATUS "${err}${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "msgfmt -c --check-format failed on ${PO}")
endif()
if("${err}${out}" MATCHES "fuzzy|untranslated")
  message(FATAL_ERROR "${PO} has fuzzy or untranslated entries")
endif()
if(NOT "${err}${out}" MATCHES "[0-9]+ translated messages")
  message(FATAL_ERROR "msgfmt reported no translated messages for ${PO}")
endif()
