# Runs gmres-bench with the options that shape a run, on tiny orders, once for a dense family and
# once for the sparse one, and checks that the CSV holds exactly the rows asked for with the
# figures that were not skipped.
# Invoked by CTest as: cmake -DBENCH=<path> -DWORK=<dir> -P smoke_options.cmake
cmake_minimum_required(VERSION 3.25)  # lists keep their empty fields (CMP0007)
if(NOT BENCH OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DBENCH=<gmres-bench> -DWORK=<dir> -P smoke_options.cmake")
endif()
# Runs gmres-bench with the given arguments writing `csv`, checks that its table shows every
# fragment and that the CSV holds a header and `rows` rows; sets `lines` and `names` (the header's
# column names) in the caller.
function(run_bench csv rows)
  cmake_parse_arguments(PARSE_ARGV 2 run "" "" "ARGS;FRAGMENTS")
  file(REMOVE ${csv})
  execute_process(COMMAND "${BENCH}" ${run_ARGS} --csv ${csv}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gmres-bench ${run_ARGS} exited ${rc}: ${err}")
  endif()
  foreach(fragment IN LISTS run_FRAGMENTS)
    if(NOT out MATCHES "${fragment}")
      message(FATAL_ERROR "the table does not show '${fragment}':\n${out}")
    endif()
  endforeach()
  file(STRINGS ${csv} read)
  list(LENGTH read count)
  math(EXPR want "${rows} + 1")
  if(NOT count EQUAL want)
    message(FATAL_ERROR "expected a header and ${rows} rows, got ${count} lines:\n${read}")
  endif()
  list(GET read 0 header)
  string(REPLACE "," ";" header "${header}")
  set(lines "${read}" PARENT_SCOPE)
  set(names "${header}" PARENT_SCOPE)
endfunction()

# The value of column `name` in a CSV line, by the header of the last run.
function(field line name out)
  string(REPLACE "," ";" values "${line}")
  list(FIND names ${name} i)
  if(i LESS 0)
    message(FATAL_ERROR "the CSV has no column ${name}")
  endif()
  list(GET values ${i} v)
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# The dense family: grids 3 x 3 and 5 x 5 (orders 12 and 30 asked), cgs2, restart 5.
run_bench(${WORK}/bench_smoke_options.csv 2
  ARGS --device host --sizes 12,30 --family convdiff --ortho cgs2 --restart 5 --peclet 2 --threads 1 --reps 1
       --min-time 0 --skip dgesv,rss
  FRAGMENTS "family convdiff \\(Péclet 2\\)" "restart 5" "modeled A100" "device calls per solve")
foreach(row 1 2)
  list(GET lines ${row} line)
  field("${line}" family family)
  field("${line}" ortho ortho)
  field("${line}" restart restart)
  field("${line}" n n)
  field("${line}" converged converged)
  field("${line}" dgesv_s dgesv)
  field("${line}" eigen_s eigen)
  field("${line}" rss_peak_bytes rss)
  field("${line}" launches launches)
  field("${line}" modeled_a100_s modeled)
  if(NOT family STREQUAL "convdiff" OR NOT ortho STREQUAL "cgs2" OR NOT converged STREQUAL "1")
    message(FATAL_ERROR "row ${row}: ${line}")
  endif()
  if(NOT dgesv STREQUAL "" OR NOT rss STREQUAL "" OR eigen STREQUAL "" OR launches STREQUAL "" OR modeled STREQUAL "")
    message(FATAL_ERROR "row ${row}: skipped figures present or measured ones missing: ${line}")
  endif()
  # n = 12 and 30 give the 3 x 3 and 5 x 5 grids; both orders are at least m = 5
  if(row EQUAL 1 AND (NOT n EQUAL 9 OR NOT restart EQUAL 5))
    message(FATAL_ERROR "row 1 should be order 9 with m = 5: ${line}")
  endif()
  if(row EQUAL 2 AND (NOT n EQUAL 25 OR NOT restart EQUAL 5))
    message(FATAL_ERROR "row 2 should be order 25 with m = 5: ${line}")
  endif()
endforeach()

# The sparse family: both grids, modified Gram-Schmidt, restart 4, another Péclet number, the
# memory probe skipped; Eigen's sparse GMRES, the product's bound and the modeled product share
# are there, and the dense-only figures are not.
# csr3d at 27 and 125, csr2d at 25 and 100
run_bench(${WORK}/bench_smoke_options_sparse.csv 4
  ARGS --device host --family csr3d,csr2d --sparse-sizes 27,100 --ortho mgs --restart 4 --sparse-peclet 0.3
       --threads 1 --reps 1 --min-time 0 --bandwidth-mib 8 --skip rss
  FRAGMENTS "family csr3d \\(Péclet 0.3\\)" "family csr2d \\(Péclet 0.3\\)" "SpMV bound" "of it A\\*x")
# family | n | nnz of each requested order: 27 -> 3^3 and 5^2, 100 -> 5^3 and 10^2
set(expected "csr3d|27|135" "csr3d|125|725" "csr2d|25|105" "csr2d|100|460")
set(row 0)
foreach(want IN LISTS expected)
  math(EXPR row "${row} + 1")
  list(GET lines ${row} line)
  string(REPLACE "|" ";" parts "${want}")
  list(GET parts 0 wantFamily)
  list(GET parts 1 wantN)
  list(GET parts 2 wantNnz)
  foreach(name family n nnz ortho restart converged eigen_s gmres_over_eigen spmv_over_bound modeled_products_s
          dgesv_s reference_s rss_peak_bytes)
    field("${line}" ${name} ${name})
  endforeach()
  if(NOT family STREQUAL wantFamily OR NOT n EQUAL wantN OR NOT nnz EQUAL wantNnz OR NOT ortho STREQUAL "mgs"
     OR NOT restart EQUAL 4 OR NOT converged STREQUAL "1")
    message(FATAL_ERROR "row ${row} should be ${want}, mgs, m = 4, converged: ${line}")
  endif()
  if(eigen_s STREQUAL "" OR gmres_over_eigen STREQUAL "" OR spmv_over_bound STREQUAL "" OR modeled_products_s STREQUAL "")
    message(FATAL_ERROR "row ${row}: a measured figure is missing: ${line}")
  endif()
  if(NOT dgesv_s STREQUAL "" OR NOT reference_s STREQUAL "" OR NOT rss_peak_bytes STREQUAL "")
    message(FATAL_ERROR "row ${row}: dense-only or skipped figures present: ${line}")
  endif()
endforeach()
