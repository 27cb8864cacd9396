# Registers a GoogleTest binary with CTest as one test per suite (large suites split into shards),
# so the binary starts a few dozen times instead of once per test case. The suites are read from
# the binary itself after each link; a failure still prints the failing test's full name.
#
#   tovra_add_gtest_suites(<target> [TESTS_PER_SHARD n])

set(_TOVRA_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tovra_add_gtest_suites target)
  cmake_parse_arguments(ARG "" "TESTS_PER_SHARD" "" ${ARGN})
  if(NOT ARG_TESTS_PER_SHARD)
    set(ARG_TESTS_PER_SHARD 40)
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            -D TOVRA_GTEST_BINARY=$<TARGET_FILE:${target}>
            -D TOVRA_GTEST_NAME=${target}
            -D TOVRA_GTEST_OUT=${list_file}
            -D TOVRA_GTEST_PER_SHARD=${ARG_TESTS_PER_SHARD}
            -P ${_TOVRA_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${list_file})
endfunction()

# Script mode: list the binary's tests and write the add_test() lines.
if(CMAKE_SCRIPT_MODE_FILE AND TOVRA_GTEST_BINARY)
  execute_process(COMMAND ${TOVRA_GTEST_BINARY} --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOVRA_GTEST_BINARY} --gtest_list_tests failed (${status})")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(current "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
      set(current "${CMAKE_MATCH_1}")
      list(APPEND suites "${current}")
      set(count_${current} 0)
    elseif(line MATCHES "^  [^ ]" AND current)
      math(EXPR count_${current} "${count_${current}} + 1")
    endif()
  endforeach()
  set(out "# Written after each link of ${TOVRA_GTEST_NAME}; do not edit.\n")
  foreach(suite IN LISTS suites)
    math(EXPR shards "(${count_${suite}} + ${TOVRA_GTEST_PER_SHARD} - 1) / ${TOVRA_GTEST_PER_SHARD}")
    set(filter "--gtest_filter=${suite}.*")
    if(shards LESS_EQUAL 1)
      string(APPEND out "add_test([==[${TOVRA_GTEST_NAME}:${suite}]==] [==[${TOVRA_GTEST_BINARY}]==] [==[${filter}]==])\n")
    else()
      math(EXPR last "${shards} - 1")
      foreach(index RANGE ${last})
        set(name "${TOVRA_GTEST_NAME}:${suite}:${index}")
        string(APPEND out "add_test([==[${name}]==] [==[${TOVRA_GTEST_BINARY}]==] [==[${filter}]==])\n")
        string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT "
                          "[==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}]==])\n")
      endforeach()
    endif()
  endforeach()
  file(WRITE ${TOVRA_GTEST_OUT}.tmp "${out}")
  file(RENAME ${TOVRA_GTEST_OUT}.tmp ${TOVRA_GTEST_OUT})
endif()
