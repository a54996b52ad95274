# tarvelo_add_gtest(TARGET SOURCES ... LIBS ... [NO_REGISTER])
#   A GoogleTest program; registered with CTest unless NO_REGISTER.
# tarvelo_register_gtest(TARGET NAME name [FILTER pattern] [ENVIRONMENT VAR=value ...])
#   Registers TARGET once more, under another name, filter or environment.
#
# Natively every test case is its own CTest test. Under Wine a test program is one CTest test,
# because each Wine start costs far more than a test case.
include(GoogleTest)

function(tarvelo_add_gtest target)
  cmake_parse_arguments(T "NO_REGISTER" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} gmock gtest_main)
  if(NOT T_NO_REGISTER)
    tarvelo_register_gtest(${target} NAME ${target})
  endif()
endfunction()

function(tarvelo_register_gtest target)
  cmake_parse_arguments(T "" "NAME;FILTER" "ENVIRONMENT" ${ARGN})
  if(NOT T_FILTER)
    set(T_FILTER "*")
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${T_NAME} COMMAND ${target} --gtest_filter=${T_FILTER})
    if(T_ENVIRONMENT)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${T_NAME}." TEST_FILTER "${T_FILTER}"
                         PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}" DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# tarvelo_add_wrapped_test(NAME name TARGET target WRAP script dir [script dir ...])
#   One CTest test that runs `script dir -- [script dir -- ...] target`, each script starting
#   peers that the program talks to. Under Wine the program goes through the emulator.
function(tarvelo_add_wrapped_test)
  cmake_parse_arguments(T "" "NAME;TARGET" "WRAP" ${ARGN})
  set(command)
  while(T_WRAP)
    list(POP_FRONT T_WRAP script dir)
    list(APPEND command ${script} ${dir} --)
  endwhile()
  if(CMAKE_CROSSCOMPILING)
    list(APPEND command ${CMAKE_SOURCE_DIR}/cmake/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command} $<TARGET_FILE:${T_TARGET}>)
endfunction()
