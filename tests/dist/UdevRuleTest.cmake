# The udev rule written for a list of devices, and the lists refused.
#   cmake -DMODULE=.../UdevRule.cmake -DWORK=<folder> -P UdevRuleTest.cmake
cmake_minimum_required(VERSION 3.25)

set(line_prefix "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"")
function(rule_line out vid pid)
  set(${out} "${line_prefix}${vid}\", ATTRS{idProduct}==\"${pid}\", MODE=\"0660\", TAG+=\"uaccess\""
      PARENT_SCOPE)
endfunction()
rule_line(a 1234 5678)
rule_line(b abcd 0001)
rule_line(c 0000 ffff)

# IDS | the rule's lines, or NONE for no file, or ERROR for a refusal; "@"
# stands for ";", which would split this list.
set(cases
  "1234:5678|${a}"
  "1234:5678, ABCD:1@0:FFFF|${a}@${b}@${c}"
  "1234:5678,1234:5678|${a}"
  "|NONE"
  " , |NONE"
  "12345:1|ERROR"
  "1234:|ERROR"
  ":5678|ERROR"
  "xyz:1|ERROR"
  "1234-5678|ERROR"
  "1234:5678:9|ERROR")

file(MAKE_DIRECTORY "${WORK}")
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} ids)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${case}" ${start} -1 want)
  string(REPLACE "@" ";" ids "${ids}")
  string(REPLACE "@" ";" want "${want}")
  set(output "${WORK}/70-pipeabort.rules")
  # A rule left by an earlier configure must go when the IDs do.
  file(WRITE "${output}" "stale\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DIDS=${ids}" -P "${MODULE}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "ERROR")
    if(result EQUAL 0 OR NOT err MATCHES "PIPEABORT_UDEV_IDS: bad device")
      message(SEND_ERROR "'${ids}': accepted, or refused without naming the setting: ${err}")
    endif()
  elseif(NOT result EQUAL 0)
    message(SEND_ERROR "'${ids}': refused: ${err}")
  elseif(want STREQUAL "NONE")
    if(EXISTS "${output}")
      message(SEND_ERROR "'${ids}': a rule was left without devices")
    endif()
  else()
    file(STRINGS "${output}" lines REGEX "^[^#]")
    if(NOT lines STREQUAL want)
      message(SEND_ERROR "'${ids}': the rule reads\n  ${lines}\nnot\n  ${want}")
    endif()
  endif()
endforeach()
