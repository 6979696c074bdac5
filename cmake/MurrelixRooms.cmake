# Sanitizer flags for the program's own code and the tests (MURRELIX_SANITIZE=address|thread);
# whisper.cpp and ggml stay as they are.
# MURRELIX_SANITIZE_SLOWDOWN: how many times the tests' CPU-time bounds are stretched.
set(MURRELIX_SANITIZE_FLAGS "")
set(MURRELIX_SANITIZE_SLOWDOWN 1)
if(MURRELIX_SANITIZE STREQUAL "address")
  set(MURRELIX_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(MURRELIX_SANITIZE_SLOWDOWN 5)
elseif(MURRELIX_SANITIZE STREQUAL "thread")
  set(MURRELIX_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  set(MURRELIX_SANITIZE_SLOWDOWN 15)
elseif(MURRELIX_SANITIZE)
  message(FATAL_ERROR "MURRELIX_SANITIZE must be address, thread or empty, not '${MURRELIX_SANITIZE}'")
endif()

function(murrelix_sanitize target)
  if(MURRELIX_SANITIZE_FLAGS)
    target_compile_options(${target} PRIVATE ${MURRELIX_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${MURRELIX_SANITIZE_FLAGS})
  endif()
endfunction()

# What the sanitized tests need to read their suppressions (system libraries' own findings).
set(MURRELIX_SANITIZE_ENV "")
if(MURRELIX_SANITIZE)
  set(supp ${CMAKE_SOURCE_DIR}/tests/sanitizers)
  set(MURRELIX_SANITIZE_ENV
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1"
      "LSAN_OPTIONS=suppressions=${supp}/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=suppressions=${supp}/ubsan.supp:print_stacktrace=1:halt_on_error=1"
      "TSAN_OPTIONS=suppressions=${supp}/tsan.supp:halt_on_error=0:second_deadlock_stack=1:report_signal_unsafe=0")
endif()

# A room is seen from outside only as <room>/<header>. Its include root is a folder under the
# build tree that links to the room's folder and holds nothing else, so including a header of a
# room the library does not link is a compile error.
set(MURRELIX_ROOMS_DIR ${CMAKE_BINARY_DIR}/rooms)
function(murrelix_include_root name path out)
  set(root ${MURRELIX_ROOMS_DIR}/${name})
  get_filename_component(link_dir ${root}/${out} DIRECTORY)
  file(MAKE_DIRECTORY ${link_dir})
  file(CREATE_LINK ${path} ${root}/${out} SYMBOLIC)
endfunction()

# murrelix_room(NAME SOURCES ... [PUBLIC ...] [PRIVATE ...]): one static library per room, named
# murrelix_<NAME>, from the folder of the calling CMakeLists.txt. PUBLIC names what the room's
# headers include, PRIVATE what only its sources use.
function(murrelix_room name)
  cmake_parse_arguments(R "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  murrelix_include_root(${name} ${CMAKE_CURRENT_SOURCE_DIR} ${name})
  add_library(murrelix_${name} STATIC ${R_SOURCES})
  target_include_directories(murrelix_${name} PUBLIC ${MURRELIX_ROOMS_DIR}/${name})
  target_compile_options(murrelix_${name} PRIVATE -Wall -Wextra)
  murrelix_sanitize(murrelix_${name})
  target_link_libraries(murrelix_${name} PUBLIC ${R_PUBLIC} PRIVATE ${R_PRIVATE})
endfunction()

# murrelix_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]): a GoogleTest binary registered with CTest.
function(murrelix_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  murrelix_sanitize(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MURRELIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MURRELIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  # Instrumented recognition and web views run several times slower.
  if(MURRELIX_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(MURRELIX_SANITIZE_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${MURRELIX_SANITIZE_ENV}")
  endif()
  # Suites in the desktop session share one microphone, clipboard, keyboard and focus.
  if("session" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK desktop)
  endif()
endfunction()
