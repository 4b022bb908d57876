# Installs the build into a fresh prefix, then configures, builds and runs a downstream project
# that finds cpair there: cmake -DBUILD_DIR=... -DWORK_DIR=... -DSTRUCTURE=... -P run.cmake
# (DOWNSTREAM_FLAGS: compiler flags the downstream build needs, the sanitizers of a sanitized cpair).
foreach(variable BUILD_DIR WORK_DIR STRUCTURE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
step(${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}" -B "${WORK_DIR}/build"
     -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release
     "-DCMAKE_CXX_FLAGS=${DOWNSTREAM_FLAGS}")
step(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
step("${WORK_DIR}/build/pack_bpti" "${STRUCTURE}" "${WORK_DIR}/run")
message("${step_output}")
if(NOT step_output MATCHES "^40 positions, total -[0-9.]+ kcal/mol, proven optimal")
  message(FATAL_ERROR "unexpected output: ${step_output}")
endif()
if(NOT EXISTS "${WORK_DIR}/run/packed.pdb")
  message(FATAL_ERROR "no packed.pdb in ${WORK_DIR}/run")
endif()
