# cmake -DMANIFEST=<file> -DOUT=<file.cpp> -DGZIP=<gzip> -P embed_web_assets.cmake
#
# Writes a C++ source that defines server::EmbeddedWebAssets(): for every
# "<path> <file>" line of the manifest, the file's bytes, its gzip form
# (gzip -9 -n: no name or time stamp, so the output is reproducible), its
# content type and an entity tag made from the SHA-256 of its bytes.
file(STRINGS ${MANIFEST} lines)
get_filename_component(out_dir ${OUT} DIRECTORY)

function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # Break the long line every 32 bytes to keep the compiler's input sane.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" hex "${hex}")
  set(${var} "${hex}0x00" PARENT_SCOPE)
  set(${var}_size ${size} PARENT_SCOPE)
endfunction()

set(arrays "")
set(records "")
set(i 0)
foreach(line ${lines})
  string(REGEX MATCH "^([^ ]+) (.+)$" _ "${line}")
  set(path ${CMAKE_MATCH_1})
  set(file ${CMAKE_MATCH_2})
  get_filename_component(ext ${file} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  file(SHA256 ${file} sha)
  string(SUBSTRING ${sha} 0 20 tag)
  set(gz ${out_dir}/web_asset_${i}.gz)
  execute_process(COMMAND ${GZIP} -9 -n -c ${file} OUTPUT_FILE ${gz} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${file}")
  endif()
  bytes_of(${file} raw)
  bytes_of(${gz} zipped)
  file(REMOVE ${gz})
  string(APPEND arrays "const unsigned char kRaw${i}[] = {\n${raw}};\n")
  string(APPEND arrays "const unsigned char kGzip${i}[] = {\n${zipped}};\n")
  string(APPEND records "    {\"${path}\", \"${type}\", \"${tag}\", kRaw${i}, ${raw_size}, kGzip${i}, ${zipped_size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE ${OUT}.tmp "// Generated at build time from web/ by cmake/embed_web_assets.cmake.
#include \"server/web_assets.h\"

namespace zumi::server {
namespace {
${arrays}
const WebAsset kAssets[] = {
${records}};
}  // namespace

std::span<const WebAsset> EmbeddedWebAssets() { return kAssets; }

}  // namespace zumi::server
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
