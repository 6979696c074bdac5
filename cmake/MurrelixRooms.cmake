# murrelix_room(NAME SOURCES ... DEPS ...): one static library per room, named murrelix_<NAME>.
function(murrelix_room name)
  cmake_parse_arguments(R "" "" "SOURCES;DEPS" ${ARGN})
  add_library(murrelix_${name} STATIC ${R_SOURCES})
  target_include_directories(murrelix_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_options(murrelix_${name} PRIVATE -Wall -Wextra)
  target_link_libraries(murrelix_${name} PUBLIC ${R_DEPS})
endfunction()

# murrelix_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]): a GoogleTest binary registered with CTest.
function(murrelix_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MURRELIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MURRELIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  # Suites in the desktop session share one microphone, clipboard, keyboard and focus.
  if("session" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK desktop)
  endif()
endfunction()
