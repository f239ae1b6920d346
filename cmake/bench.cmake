find_package(benchmark REQUIRED)
# bench/<name>_bench.cpp: one Google Benchmark binary each.
file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${bench_srcs})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${ZUMI_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE zumi_core zumi_test_support benchmark::benchmark)
endforeach()
# The MCP benchmark runs the SDK's client from bench/mcp/sdk_echo.mjs.
target_compile_definitions(mcp_bench PRIVATE ZUMI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# One home under many writers at full size (tests/e2e/store_stress.h):
# `build-bench/store_stress`, see bench/store_stress.cpp.
add_executable(store_stress ${CMAKE_SOURCE_DIR}/bench/store_stress.cpp
  ${CMAKE_SOURCE_DIR}/tests/e2e/store_stress.cpp)
target_compile_options(store_stress PRIVATE ${ZUMI_WARNINGS})
target_include_directories(store_stress PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(store_stress PRIVATE zumi_session zumi_test_support)
target_compile_definitions(store_stress PRIVATE ZUMI_BINARY="$<TARGET_FILE:zumi>")
add_dependencies(store_stress zumi)

# The page's benchmarks in Debian's chromium: `ninja browser_bench`.
if(TARGET zumi_scripted_model_server)
  add_custom_target(browser_bench
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/tests/browser -DDEST=${ZUMI_BROWSER_DIR}
            -DNPM=${ZUMI_NPM} -P ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMAND ${CMAKE_COMMAND} -E env ${ZUMI_BROWSER_ENV} "ZUMI_FILL_SESSION=$<TARGET_FILE:zumi_fill_session>"
            "ZUMI_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${ZUMI_NODE} ${CMAKE_SOURCE_DIR}/bench/browser/page_bench.js
    DEPENDS zumi zumi_scripted_model_server zumi_fill_session
    USES_TERMINAL)
endif()
