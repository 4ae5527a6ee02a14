# Writes a C++ source holding one file's bytes behind a function that returns
# them as a std::string_view, declared in HEADER (included, so the compiler
# checks the two agree). Run as a script:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<function name> -DHEADER=<header> -P embed_file.cmake
# The build reruns it whenever the file changes.
foreach(var INPUT OUTPUT SYMBOL HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  # An empty array is not valid C++, and an empty page is a mistake.
  message(FATAL_ERROR "embed_file.cmake: ${INPUT} is empty")
endif()
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a diff or debugger.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)

file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${source_name} (${size} bytes); edit that file, not this one.
#include \"${HEADER}\"

#include <string_view>

namespace velmora {

namespace {
const unsigned char kBytes[${size}] = {
${bytes}
};
}  // namespace

std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }

}  // namespace velmora
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
