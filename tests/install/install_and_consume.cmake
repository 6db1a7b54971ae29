# Installs the build tree into a fresh prefix, checks what it holds, then configures, builds and
# runs a small project that finds the package there, includes every installed header alone and
# calls the solver.
#   cmake -DBUILD=<build dir> -DSOURCE=<consumer dir> -DWORK=<scratch dir> -DPROGRAMS=<bin/a|bin/b> -P ...
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

# The library's public surface, relative to include/gpugmres: the solver and what it takes, the
# device choice and errors, the device layer a user's own operator stands on, the readers.
set(expected_headers
  callback_operator.h
  comm_counters.h
  containers.h
  csr_operator.h
  csr_view.h
  dense_operator.h
  device.h
  device/blas.h
  device/buffer.h
  device/csr_matrix.h
  device/cuda_api.h
  device/sparse.h
  device_error.h
  floating_point_error.h
  gmres.h
  ilu0.h
  io/io_error.h
  io/matrix_io.h
  io/matrix_types.h
  operator.h
  preconditioners.h
  scaled_squares.h
)
set(expected_libraries libgpugmres_blas.a libgpugmres_io.a libgpugmres_linalg.a)
# Names of the host device's testing hooks and of what must stay behind the install: users get no
# function that takes a type they cannot have (the readers' LineReader and OutputFile, a Partition),
# no knob of the CSR reader and no counting hook of the device layer.
set(forbidden FailCall ClearFault SetCapacity host_device_faults host_device.h hostdev dispatch.h LineReader
    OutputFile CsrReadTuning Partition CountLaunch CountLevels counting.h)

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
foreach(f ${PROGRAMS} lib/cmake/GpuGmres/GpuGmresConfig.cmake)
  if(NOT EXISTS ${WORK}/prefix/${f})
    message(FATAL_ERROR "the install lacks ${f}")
  endif()
endforeach()

file(GLOB_RECURSE installed RELATIVE ${WORK}/prefix/include ${WORK}/prefix/include/*)
list(TRANSFORM expected_headers PREPEND gpugmres/ OUTPUT_VARIABLE want)
list(SORT installed)
list(SORT want)
if(NOT installed STREQUAL want)
  set(extra ${installed})
  list(REMOVE_ITEM extra ${want})
  set(missing ${want})
  list(REMOVE_ITEM missing ${installed})
  message(FATAL_ERROR "installed headers differ from the public list:\n  not public: ${extra}\n  missing: ${missing}")
endif()
file(GLOB libraries RELATIVE ${WORK}/prefix/lib ${WORK}/prefix/lib/*.a ${WORK}/prefix/lib/*.so*)
list(SORT libraries)
if(NOT libraries STREQUAL expected_libraries)
  message(FATAL_ERROR "installed libraries: ${libraries}; expected ${expected_libraries}")
endif()

# The host device's fault hooks are a library of their own that is not installed: no installed
# library defines them.
if(NM)
  foreach(lib IN LISTS libraries)
    execute_process(COMMAND ${NM} -C --defined-only ${WORK}/prefix/lib/${lib} OUTPUT_VARIABLE symbols
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} could not read ${lib}")
    endif()
    foreach(hook FailCall ClearFault SetCapacity)
      if(symbols MATCHES "hostdev::${hook}\\(")
        message(FATAL_ERROR "the installed ${lib} defines the host device's testing hook ${hook}")
      endif()
    endforeach()
  endforeach()
endif()

foreach(header IN LISTS installed)
  file(READ ${WORK}/prefix/include/${header} text)
  foreach(name IN LISTS forbidden)
    string(FIND "${text}" "${name}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the installed ${header} mentions ${name}")
    endif()
  endforeach()
  # Installed headers include each other by their installed names only.
  if(text MATCHES "#include \"([^\"]+)\"")
    message(FATAL_ERROR "the installed ${header} includes \"${CMAKE_MATCH_1}\" by a source name")
  endif()
endforeach()

string(REPLACE ";" "|" headers "${expected_headers}")
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=Release
    "-DGG_HEADERS=${headers}")
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
run(${WORK}/consumer/consumer)
