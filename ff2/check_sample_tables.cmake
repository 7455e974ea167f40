# Writes the sample tables with hloomctl make-sample in several block sizes (one set large enough
# for three-level B-trees) into a fresh folder and checks every table file with
# scripts/ff2_check.py and with scripts/ff2_read.py, which each read the files on their own. Fails on
# any finding of either.
#
#   cmake -DHLOOMCTL=<hloomctl> -DPYTHON=<python3> -DCHECKER=<ff2_check.py> -DREADER=<ff2_read.py>
#         -DWORK=<folder> -P this
foreach(v HLOOMCTL PYTHON CHECKER READER WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
set(tables)
foreach(run "4096;200;20000" "8192;25;2000" "16384;25;500" "65536;25;2000")
  list(GET run 0 blockSize)
  list(GET run 1 employees)
  list(GET run 2 punches)
  set(dir "${WORK}/${blockSize}")
  execute_process(
    COMMAND "${HLOOMCTL}" make-sample "${dir}" --block-size ${blockSize} --employees ${employees}
            --punches ${punches} --seed 7
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make-sample with block size ${blockSize} failed (${rc}): ${err}")
  endif()
  file(GLOB made "${dir}/*.ff2")
  list(APPEND tables ${made})
endforeach()

list(LENGTH tables count)
if(count LESS 12)
  message(FATAL_ERROR "make-sample wrote ${count} tables, expected 3 per block size")
endif()
execute_process(COMMAND "${PYTHON}" "${CHECKER}" ${tables} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the table check found problems (exit code ${rc})")
endif()
execute_process(COMMAND "${PYTHON}" "${READER}" check ${tables} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the second table reader found problems (exit code ${rc})")
endif()
file(REMOVE_RECURSE "${WORK}")
