# harrowind_test(NAME SOURCES ... [LIBS ...] [DEPENDS target ...] [RESOURCE_LOCK name])
# A GoogleTest program run under Wine; its cases are discovered when the test runs. Programs
# whose cases share machine-wide state (a registry key, say) name a RESOURCE_LOCK so that
# CTest never runs two of them at once.
function(harrowind_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} harrowind_test_support GTest::gmock GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(properties TIMEOUT 300)
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()
