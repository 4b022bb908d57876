# The help texts of cpair, kept in docs/ next to the documentation that quotes them.
#
#   cmake -DCPAIR=path/to/cpair -DDOCS_DIR=docs -DMODE=update -P helpTexts.cmake   rewrite them
#   cmake -DCPAIR=path/to/cpair -DDOCS_DIR=docs -DMODE=check  -P helpTexts.cmake   fail on drift
#
# "cpair --help" goes to cpair-help.txt, "cpair X --help" to X-help.txt.

if(NOT CPAIR OR NOT DOCS_DIR OR NOT MODE MATCHES "^(update|check)$")
  message(FATAL_ERROR "usage: cmake -DCPAIR=... -DDOCS_DIR=... -DMODE=update|check -P helpTexts.cmake")
endif()

set(drifted "")
foreach(subcommand "" conformers table pack score plot report)
  if(subcommand STREQUAL "")
    set(arguments --help)
    set(name cpair)
  else()
    set(arguments ${subcommand} --help)
    set(name ${subcommand})
  endif()
  execute_process(COMMAND "${CPAIR}" ${arguments}
    OUTPUT_VARIABLE help RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpair ${arguments} failed (${status}): ${errors}")
  endif()
  set(file "${DOCS_DIR}/${name}-help.txt")
  if(MODE STREQUAL "update")
    file(WRITE "${file}" "${help}")
  else()
    if(EXISTS "${file}")
      file(READ "${file}" kept)
    else()
      set(kept "<missing>")
    endif()
    if(NOT kept STREQUAL help)
      string(APPEND drifted "\n--- ${file}\n${kept}\n+++ cpair ${arguments}\n${help}")
    endif()
  endif()
endforeach()

if(drifted)
  message(FATAL_ERROR "help texts differ from docs/ (run the target update-docs):${drifted}")
endif()
