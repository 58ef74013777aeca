# cpack in a build configured for another prefix than /usr refuses, names
# the preset that makes the package, and leaves no package behind.
if(PREFIX STREQUAL "/usr")
  message("this build installs to /usr: nothing to refuse")
  cmake_language(EXIT 77)
endif()
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "cpack packed a build for ${PREFIX}:\n${out}")
endif()
# The message is wrapped to the terminal's width.
string(REGEX REPLACE "[ \n]+" " " flat "${out}")
if(NOT flat MATCHES "cmake --preset package" OR NOT flat MATCHES "cpack --preset package")
  message(FATAL_ERROR "cpack refused without naming the preset:\n${out}")
endif()
file(GLOB_RECURSE debs ${WORK}/*.deb)
if(debs)
  message(FATAL_ERROR "a package was left behind: ${debs}")
endif()
