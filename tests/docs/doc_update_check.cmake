# doc_examples.cmake's UPDATE mode on a copy of a document whose examples print exactly what it
# shows (a generated block): the copy written back must be the document byte for byte, so the
# writer keeps every other line as it was (backslashes, semicolons, brackets, blank lines).
#
#   cmake -DDOC=file.md -DSOURCE=<repository> -DWORK=<scratch dir> -DPROGRAMS="name=path;..." -P doc_update_check.cmake
foreach(var DOC SOURCE WORK PROGRAMS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "doc_update_check: -D${var}=... is required")
  endif()
endforeach()
set(copy "${WORK}-doc/copy.md")
file(REMOVE_RECURSE "${WORK}-doc")
file(MAKE_DIRECTORY "${WORK}-doc")
configure_file("${DOC}" "${copy}" COPYONLY)
execute_process(COMMAND "${CMAKE_COMMAND}" -DUPDATE=ON "-DDOC=${copy}" "-DSOURCE=${SOURCE}" "-DWORK=${WORK}"
                        "-DPROGRAMS=${PROGRAMS}" -P "${CMAKE_CURRENT_LIST_DIR}/doc_examples.cmake"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${DOC}: UPDATE failed:\n${out}")
endif()
file(READ "${DOC}" original)
file(READ "${copy}" written)
if(NOT original STREQUAL written)
  message(FATAL_ERROR "${DOC}: UPDATE wrote back a different document (${copy}); diff it against the original")
endif()
message(STATUS "${DOC}: UPDATE gives the document back unchanged")
