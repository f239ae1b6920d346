# The browser page of `zumi serve`: the files of web/ and three libraries
# from Debian's packages (libjs-marked, node-dompurify, libjs-highlight.js),
# gzipped at build time and compiled into the server as byte arrays, so that
# nothing is read from disk when the page is served.
find_program(ZUMI_GZIP gzip REQUIRED)
find_file(ZUMI_MARKED_JS marked.umd.min.js PATHS /usr/share/javascript/marked NO_DEFAULT_PATH)
find_file(ZUMI_PURIFY_JS purify.min.js PATHS /usr/share/nodejs/dompurify/dist NO_DEFAULT_PATH)
find_file(ZUMI_HIGHLIGHT_JS highlight.min.js PATHS /usr/share/javascript/highlight.js NO_DEFAULT_PATH)
foreach(lib ZUMI_MARKED_JS ZUMI_PURIFY_JS ZUMI_HIGHLIGHT_JS)
  if(NOT ${lib})
    message(FATAL_ERROR "${lib} not found: install libjs-marked, node-dompurify and libjs-highlight.js "
                        "(scripts/packages.txt)")
  endif()
endforeach()

file(GLOB zumi_web_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/*.html ${CMAKE_SOURCE_DIR}/web/*.js ${CMAKE_SOURCE_DIR}/web/*.css
  ${CMAKE_SOURCE_DIR}/web/*.svg)

# One "<address path> <file>" line per asset: index.html is the page at "/",
# every other file lives under "/assets/".
set(manifest "")
foreach(src ${zumi_web_sources})
  get_filename_component(name ${src} NAME)
  if(name STREQUAL "index.html")
    string(APPEND manifest "/ ${src}\n")
  else()
    string(APPEND manifest "/assets/${name} ${src}\n")
  endif()
endforeach()
string(APPEND manifest "/assets/vendor/marked.min.js ${ZUMI_MARKED_JS}\n")
string(APPEND manifest "/assets/vendor/purify.min.js ${ZUMI_PURIFY_JS}\n")
string(APPEND manifest "/assets/vendor/highlight.min.js ${ZUMI_HIGHLIGHT_JS}\n")

set(zumi_web_manifest ${CMAKE_BINARY_DIR}/generated/web_assets.txt)
set(zumi_web_cpp ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
file(CONFIGURE OUTPUT ${zumi_web_manifest} CONTENT "${manifest}")
add_custom_command(
  OUTPUT ${zumi_web_cpp}
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${zumi_web_manifest} -DOUT=${zumi_web_cpp}
          -DGZIP=${ZUMI_GZIP} -P ${CMAKE_SOURCE_DIR}/cmake/embed_web_assets.cmake
  DEPENDS ${zumi_web_sources} ${ZUMI_MARKED_JS} ${ZUMI_PURIFY_JS} ${ZUMI_HIGHLIGHT_JS}
          ${zumi_web_manifest} ${CMAKE_SOURCE_DIR}/cmake/embed_web_assets.cmake
  COMMENT "Embedding the web page"
  VERBATIM)
target_sources(zumi_server PRIVATE ${zumi_web_cpp})
