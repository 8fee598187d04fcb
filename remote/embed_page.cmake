# Writes the page's files under PAGE_DIR as the C++ header OUT, so that the
# program carries them and needs no file at run time (remote/CMakeLists.txt
# includes this, and reads PAGE_SOURCES to configure again when one changes).
# Each row: the file, the path it is served at, its media type (text is
# served as UTF-8). The page
# itself is a raw string (kPage); every file, the page among them, is a
# kPageFiles entry, the binary ones written as escaped bytes.
set(page_table
  "index.html|/|text/html"
  "manifest.webmanifest|/manifest.webmanifest|application/manifest+json"
  "icon-192.png|/icon-192.png|image/png"
  "icon-512.png|/icon-512.png|image/png"
  "icon-maskable-512.png|/icon-maskable-512.png|image/png"
  "apple-touch-icon.png|/apple-touch-icon.png|image/png"
  "favicon.ico|/favicon.ico|image/x-icon"
)

set(PAGE_SOURCES "")
set(decls "")
set(entries "")
set(count 0)
foreach(row IN LISTS page_table)
  string(REPLACE "|" ";" cols "${row}")
  list(GET cols 0 name)
  list(GET cols 1 path)
  list(GET cols 2 type)
  if(type MATCHES "^text/")
    string(APPEND type "; charset=utf-8")
  endif()
  set(file "${PAGE_DIR}/${name}")
  list(APPEND PAGE_SOURCES "${file}")
  if(name STREQUAL "index.html")
    file(READ "${file}" html)
    string(FIND "${html}" ")tavopage\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${file} contains the raw string's delimiter )tavopage\"")
    endif()
    set(body "kPage")
  else()
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    # "\xNN" escapes, so that no byte is read as text; 64 bytes a line.
    string(REPEAT "[0-9a-f]" 128 line)
    string(REGEX REPLACE "(${line})" "\\1;" esc "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" esc "${esc}")
    string(REPLACE ";" "\"\n    \"" esc "${esc}")
    string(APPEND decls "// ${name}, ${size} bytes.\ninline constexpr std::string_view kPageFile${count}{\n    \"${esc}\",\n    ${size}};\n\n")
    set(body "kPageFile${count}")
  endif()
  string(APPEND entries "    PageFile{\"${path}\", \"${type}\", ${body}},\n")
  math(EXPR count "${count} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "#pragma once
// Generated from remote/page/ at build time (remote/embed_page.cmake); edit
// those files.
#include <array>
#include <string_view>

namespace tavo::remote {

inline constexpr std::string_view kPage = R\"tavopage(${html})tavopage\";

${decls}// One file the remote serves: GET and HEAD at path, with its Content-Type.
struct PageFile {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
};

inline constexpr std::array<PageFile, ${count}> kPageFiles = {{
${entries}}};

}  // namespace tavo::remote
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
