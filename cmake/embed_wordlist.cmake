# Turns a diceware word list ("DDDDD<TAB>word" per line) into a C++ source file
# holding the words in list order. Fails unless the list has exactly EXPECTED
# distinct words of 3 to 9 characters (lower-case letters, an inner "-" allowed).
#
#   cmake -DWORDLIST=<list> -DOUTPUT=<file.cpp> -DEXPECTED=7776 -P embed_wordlist.cmake
if(NOT EXISTS "${WORDLIST}")
  message(FATAL_ERROR "diceware word list not found: ${WORDLIST} (install the Debian package diceware)")
endif()
file(STRINGS "${WORDLIST}" lines)
list(LENGTH lines count)
if(NOT count EQUAL EXPECTED)
  message(FATAL_ERROR "diceware word list ${WORDLIST} has ${count} entries, expected ${EXPECTED}")
endif()
set(words "")
set(body "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[1-6][1-6][1-6][1-6][1-6]\t([a-z]([a-z-]*[a-z])?)$")
    message(FATAL_ERROR "diceware word list ${WORDLIST}: malformed line \"${line}\"")
  endif()
  set(word "${CMAKE_MATCH_1}")
  string(LENGTH "${word}" len)
  if(len LESS 3 OR len GREATER 9)
    message(FATAL_ERROR "diceware word list ${WORDLIST}: word \"${word}\" is not 3 to 9 characters long")
  endif()
  list(APPEND words "${word}")
  string(APPEND body "    \"${word}\",\n")
endforeach()
list(REMOVE_DUPLICATES words)
list(LENGTH words distinct)
if(NOT distinct EQUAL EXPECTED)
  message(FATAL_ERROR "diceware word list ${WORDLIST} has duplicate words")
endif()

set(content "// Generated from ${WORDLIST}; do not edit.
// EFF large word list, Electronic Frontier Foundation, CC BY 3.0 US
// (https://creativecommons.org/licenses/by/3.0/us/).
#include \"src/infrastructure/passphrase/wordlist.h\"

namespace vexo::passphrase {

namespace {
constexpr std::string_view kWords[] = {
${body}};
static_assert(std::size(kWords) == ${EXPECTED});
}  // namespace

std::span<const std::string_view> EFFLargeWordList() { return kWords; }

}  // namespace vexo::passphrase
")
# Written only when it changed, so an unchanged list does not rebuild anything.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}" @ONLY)
