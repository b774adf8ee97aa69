# cmake -DKIND=manual|readme -DIN=... -DOUT=... [-DGROFF=...] -P windows_text.cmake
# Writes a text file for Windows (CRLF line ends): the manual page as plain
# text, or the README's "On Windows" section.
file(READ ${IN} text)
if(KIND STREQUAL "manual")
  execute_process(COMMAND ${GROFF} -t -man -Tascii -P-cbou ${IN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff could not format ${IN}")
  endif()
else()
  string(FIND "${text}" "\n## On Windows\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${IN} has no section \"## On Windows\"")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${text}" ${start} -1 text)
  # Up to the next section of the same level.
  string(FIND "${text}" "\n## " end)
  if(NOT end EQUAL -1)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${text}" 0 ${end} text)
  endif()
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
