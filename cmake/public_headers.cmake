# The installed headers: the library's public surface, under include/gpugmres with the names a
# user program includes (#include <gpugmres/gmres.h>). Each entry is "source=installed name".
#
# - The solver, its settings and report, the containers, the operators (dense, CSR, a host
#   callback) and the right preconditioners (Jacobi, ILU(0)); the device choice and the errors.
# - device/: what those headers stand on, and what a user's own Operator or Preconditioner
#   calls: the CUDA entry points' declarations, the BLAS and sparse wrappers, scope-bound device
#   memory and the device-side CSR matrix.
# - io/: the Matrix Market and .npy readers and writers (GpuGmres::io): the facade and the types
#   it hands out. The format readers behind it, the CSR reader's tuning and the output file they
#   write through stay behind.
#
# Left behind: the dispatch table and the entry point list it is built from, the host device
# emulator and its testing hooks, the readers' own internals, the tool's output helpers, and the
# test-system generators (gmres_systems: the demo's and the benchmark's problem families, a
# library of their own that is not installed either).
set(GG_PUBLIC_HEADERS
  src/linalg/gmres.h=gmres.h
  src/linalg/comm_counters.h=comm_counters.h
  src/linalg/containers.h=containers.h
  src/linalg/operators/operator.h=operator.h
  src/linalg/scaled_squares.h=scaled_squares.h
  src/linalg/operators/dense_operator.h=dense_operator.h
  src/linalg/csr_view.h=csr_view.h
  src/linalg/operators/csr_operator.h=csr_operator.h
  src/linalg/operators/callback_operator.h=callback_operator.h
  src/linalg/preconditioners/preconditioners.h=preconditioners.h
  src/linalg/preconditioners/ilu0.h=ilu0.h
  src/linalg/fp_error.h=floating_point_error.h
  src/device/device.h=device.h
  src/device/device_error.h=device_error.h
  src/device/cuda_api.h=device/cuda_api.h
  src/device/blas.h=device/blas.h
  src/device/sparse.h=device/sparse.h
  src/linalg/device_buffer.h=device/buffer.h
  src/linalg/device_csr.h=device/csr_matrix.h
)
set(GG_PUBLIC_IO_HEADERS
  src/io/io_error.h=io/io_error.h
  src/io/matrix_types.h=io/matrix_types.h
  src/io/matrix_io.h=io/matrix_io.h
)

# gg_generate_public_headers(<out dir> <var: installed names> <entries...>)
# Writes each header to <out dir>/gpugmres/<installed name> with its project includes
# (#include "layer/x.h") rewritten to the installed names (#include <gpugmres/...>). An include of a
# header that is not in the list stops the configuration: an installed header must compile with
# only installed headers on the include path. cuda_api.h's declarations, produced from the entry
# point list, are expanded in place, so that the list itself stays behind.
function(gg_generate_public_headers out installed_var)
  set(entries ${ARGN})
  set(names)
  foreach(entry IN LISTS entries)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 src)
    list(GET pair 1 dest)
    string(REGEX REPLACE "^src/" "" base ${src})  # the name project files include it by
    set(dest_of_${base} ${dest})
    list(APPEND names ${dest})
  endforeach()
  foreach(entry IN LISTS entries)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 src)
    list(GET pair 1 dest)
    set(path ${PROJECT_SOURCE_DIR}/${src})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    if(src STREQUAL "src/device/cuda_api.h")
      gg_expand_entry_points(text "${text}")
    endif()
    string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${inc}")
      if(NOT DEFINED dest_of_${included})
        message(FATAL_ERROR "${src} includes \"${included}\", which is not installed: install it too "
                            "(cmake/public_headers.cmake) or keep the include out of the public header")
      endif()
      string(REPLACE "${inc}" "#include <gpugmres/${dest_of_${included}}>" text "${text}")
    endforeach()
    set(file ${out}/gpugmres/${dest})
    set(old "")
    if(EXISTS ${file})
      file(READ ${file} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${file} "${text}")
    endif()
  endforeach()
  set(${installed_var} ${names} PARENT_SCOPE)
endfunction()

# The declarations of cuda_api.h that the entry point list produces, expanded by the compiler's
# preprocessor (the list's other columns name the host device's internals).
function(gg_expand_entry_points var text)
  set(block "#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) GG_IF_DISPATCHED_##bind(ret name params;)\n#include \"device/entry_points.def\"\n")
  string(FIND "${text}" "${block}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "cuda_api.h: the declarations from entry_points.def are not where the install expects them")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/public_headers_work)
  file(WRITE ${dir}/entries.cpp
       "#define GG_IF_DISPATCHED_PROBE(...)\n#define GG_IF_DISPATCHED_REQUIRED(...) __VA_ARGS__\n"
       "#define GG_IF_DISPATCHED_OPTIONAL(...)\n${block}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ -I${PROJECT_SOURCE_DIR}/src ${dir}/entries.cpp
                  OUTPUT_VARIABLE decls RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "expanding entry_points.def failed: ${err}")
  endif()
  string(REGEX REPLACE "\n[ \t\n]*" "\n" decls "${decls}")
  string(STRIP "${decls}" decls)
  string(REPLACE "${block}" "${decls}\n" text "${text}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/src/device/entry_points.def)
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
