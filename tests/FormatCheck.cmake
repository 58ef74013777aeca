# Every C++ file of the tree as the committed .clang-format lays it out.
#   cmake -DCLANG_FORMAT=PATH -DSOURCE_DIR=DIR -P FormatCheck.cmake
# Build trees (build*/) and hidden folders are not the tree's own.
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
list(FILTER files EXCLUDE REGEX "^(build[^/]*|\\.[^/]*)/")
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no C++ files found below ${SOURCE_DIR}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "clang-format would change the files above; to fix them:\n"
                      "  git ls-files '*.cpp' '*.h' | xargs clang-format -i")
endif()
message(STATUS "${count} files formatted as .clang-format says")
