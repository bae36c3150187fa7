# cmake -DIN=FILE -DOUT=FILE [-DGROFF=PROGRAM] -P text.cmake
#
# OUT as a Windows text file (lines end in CR LF): the text of IN, or with
# GROFF the man page IN formatted as plain ASCII text (the manual as
# Windows reads it: no roff, no terminal escapes, no overstriking, no
# hyphenated words, so that a message or an option copied from it is
# whole).  A failure of groff fails the build with what it said.
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "text.cmake: IN and OUT are needed")
endif()
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -rHY=0 -ww ${IN}
                  OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff on ${IN} (status ${status}):\n${errors}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
