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
set(script "")
foreach(suite IN LISTS suites)
    set(entry "${suite}${SUFFIX}")
    string(APPEND script
        "add_test([==[${entry}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${entry}]==] PROPERTIES ENVIRONMENT [==[${environment}]==])\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
