find_package(GTest REQUIRED)
include(GoogleTest)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Shared helpers of the tests: temporary folders, a scripted HTTP server, a
# child-process runner.
file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(zumi_test_support STATIC ${support_srcs})
target_include_directories(zumi_test_support PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(zumi_test_support PRIVATE ${ZUMI_WARNINGS})
target_link_libraries(zumi_test_support PUBLIC zumi_util GTest::gtest PkgConfig::HTTPLIB Threads::Threads)

# zumi_tests(name LIBS ...): tests/<name>/*.cpp as one test binary.
function(zumi_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(zumi_${name}_tests ${srcs})
  target_compile_options(zumi_${name}_tests PRIVATE ${ZUMI_WARNINGS})
  target_link_libraries(zumi_${name}_tests PRIVATE ${ARG_LIBS} zumi_test_support GTest::gtest_main)
  target_compile_definitions(zumi_${name}_tests PRIVATE
    ZUMI_BINARY="$<TARGET_FILE:zumi>" ZUMI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(zumi_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name})
endfunction()

zumi_tests(util LIBS zumi_util)
zumi_tests(sse LIBS zumi_sse)
zumi_tests(db LIBS zumi_db)
zumi_tests(session LIBS zumi_session)
zumi_tests(tools LIBS zumi_tools)
zumi_tests(llm LIBS zumi_llm)
zumi_tests(config LIBS zumi_config)
zumi_tests(governor LIBS zumi_governor)
zumi_tests(agent LIBS zumi_agent)
zumi_tests(startup LIBS zumi_startup)
zumi_tests(server LIBS zumi_server)
zumi_tests(cli LIBS zumi_cli)
zumi_tests(e2e LIBS zumi_session)
if(TARGET zumi_e2e_tests)
  add_dependencies(zumi_e2e_tests zumi)
endif()
