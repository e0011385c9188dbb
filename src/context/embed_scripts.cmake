# Turns the global page scripts into a C++ source holding each as a raw string literal, in
# the order given. Run with -DOUTPUT=<file.cpp> -DSCRIPTS=<a.js;b.js;...>.
set(delimiter "vzjs")
set(body "")
set(count 0)
foreach(script IN LISTS SCRIPTS)
  file(READ ${script} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${script} contains the raw string delimiter )${delimiter}\"")
  endif()
  string(APPEND body "    std::string_view(R\"${delimiter}(${text})${delimiter}\"),\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
"// Generated from src/context/scripts by embed_scripts.cmake. Do not edit.
#include \"context/page_scripts.h\"

namespace vesk_zarn {

static constexpr std::array<std::string_view, ${count}> kScripts{
${body}};

std::span<const std::string_view, kGlobalPageScriptCount> global_page_scripts() { return kScripts; }

}  // namespace vesk_zarn
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
