# Installs the build tree into an empty folder, as a package build does, and
# checks what arrived there.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DCHECK=<command;args> -P InstallTest.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" COMMAND_ERROR_IS_FATAL ANY
                OUTPUT_QUIET)
execute_process(COMMAND ${CHECK} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed tree is not what an install should hold")
endif()
