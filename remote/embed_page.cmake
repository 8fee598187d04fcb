# Writes the page PAGE as the C++ header OUT, so that the program carries it
# and needs no file at run time (remote/CMakeLists.txt includes this).
file(READ "${PAGE}" html)
string(FIND "${html}" ")tavopage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE} contains the raw string's delimiter )tavopage\"")
endif()
file(WRITE "${OUT}.tmp" "#pragma once
// Generated from remote/page/index.html at build time; edit that file.
#include <string_view>

namespace tavo::remote {

inline constexpr std::string_view kPage = R\"tavopage(${html})tavopage\";

}  // namespace tavo::remote
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
