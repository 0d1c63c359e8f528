# Registers the test suites of one test executable with ctest, one entry per suite; run after each
# link of the executable (cmake -P).
#
#   -D EXECUTABLE=<test executable>  -D OUTPUT=<file ctest includes>  -D RESOURCES=<resources dir>
#   [-D SUFFIX=<appended to each entry's name>  -D SETTING=<one more NAME=value for the environment>]
#
# Each entry runs every test of its suite in one process. A process costs a sanitized executable
# a quarter of a second before its first test, more than most tests take, and suites share their
# expensive fixtures (a card made, imported and exported once) between their tests.
execute_process(
    COMMAND "${EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    TIMEOUT 60)
if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${status}):\n${errors}")
endif()

# A suite's line starts in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ..."); its
# tests follow indented. Suites that only hold disabled tests are left out.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
        set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
        if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
            list(APPEND suites "${suite}")
            set(suite "")
        endif()
    endif()
endforeach()

set(environment "ZR_RESOURCES=${RESOURCES}")
if(DEFINED SETTING AND NOT SETTING STREQUAL "")
    string(APPEND environment ";${SETTING}")
endif()
# The longest suites carry their cost (SuiteCosts.txt), so that ctest starts them first: on a
# fresh tree it has no timings of its own and would start them in the order listed.
set(costs "")
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/SuiteCosts.txt")
    file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/SuiteCosts.txt" costs REGEX "^[A-Za-z0-9_/]+ [0-9]+$")
endif()
set(script "")
foreach(suite IN LISTS suites)
    set(entry "${suite}${SUFFIX}")
    set(cost "")
    foreach(line IN LISTS costs)
        if(line MATCHES "^([^ ]+) ([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
            set(cost " COST ${CMAKE_MATCH_2}")
            break()
        endif()
    endforeach()
    string(APPEND script
        "add_test([==[${entry}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${entry}]==] PROPERTIES ENVIRONMENT [==[${environment}]==]${cost})\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
