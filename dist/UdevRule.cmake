# pipeabort_udev_rule(OUTPUT IDS): writes to OUTPUT a udev rule that opens
# every USB device in IDS (VID:PID pairs in hexadecimal, separated by commas or
# semicolons) to the user at the seat, and sets PIPEABORT_UDEV_DEVICES to the
# pairs as the rule spells them. Stops with an error on a bad pair. Writes
# nothing, and removes an earlier OUTPUT, when IDS names no device.
#
# As a script: cmake -DOUTPUT=FILE -DIDS=LIST -P UdevRule.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(pipeabort_udev_rule output ids)
  string(REPLACE "," ";" ids "${ids}")
  set(lines "")
  set(devices "")
  foreach(id IN LISTS ids)
    string(STRIP "${id}" id)
    if(id STREQUAL "")
      continue()
    endif()
    set(hex "[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?")
    if(NOT id MATCHES "^(${hex}):(${hex})$")
      message(FATAL_ERROR "PIPEABORT_UDEV_IDS: bad device '${id}'; accepted: VID:PID, "
                          "two hexadecimal numbers from 0 to ffff, for example 1234:5678")
    endif()
    # sysfs shows the IDs as four lower-case digits, and udev compares text.
    set(parts "")
    foreach(part IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
      string(TOLOWER "${part}" part)
      string(LENGTH "${part}" length)
      math(EXPR pad "4 - ${length}")
      string(REPEAT "0" ${pad} zeros)
      list(APPEND parts "${zeros}${part}")
    endforeach()
    list(GET parts 0 vid)
    list(GET parts 1 pid)
    if("${vid}:${pid}" IN_LIST devices)
      continue()
    endif()
    list(APPEND devices "${vid}:${pid}")
    set(line "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"${vid}\", ATTRS{idProduct}==\"${pid}\", ")
    string(APPEND line "MODE=\"0660\", TAG+=\"uaccess\"\n")
    string(APPEND lines "${line}")
  endforeach()
  set(PIPEABORT_UDEV_DEVICES "${devices}" PARENT_SCOPE)
  if(lines STREQUAL "")
    file(REMOVE "${output}")
    return()
  endif()
  file(WRITE "${output}"
       "# pipeabort: the user at the seat may open these USB devices without root.\n"
       "${lines}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pipeabort_udev_rule("${OUTPUT}" "${IDS}")
endif()
