# Runs one session script with the tethered tool twice (cmake -P), each run in a home of its own
# under WORK, and compares the two CDB logs with each other and with the golden log. WORK is
# removed when everything matched.
#
#   -D TOOL=<ZevrinTether> -D SCRIPT=<script> -D GOLDEN=<golden CDB log> -D WORK=<folder>
#   -D RESOURCES=<resources folder>
# A script whose name starts with "Bad" holds cases of bad scripts instead (see BadScripts.tether).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run_tool run script result_var output_var)
    set(home "${WORK}/home${run}")
    file(MAKE_DIRECTORY "${home}" "${home}/tmp")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env "HOME=${home}" "XDG_CONFIG_HOME=${home}/.config"
                "XDG_DATA_HOME=${home}/.local/share" "TMPDIR=${home}/tmp" "ZR_RESOURCES=${RESOURCES}" "TZ=UTC0"
                "${TOOL}" "${script}" --log "${WORK}/run${run}.cdb"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output
        TIMEOUT 120)
    set(${result_var} "${result}" PARENT_SCOPE)
    set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

get_filename_component(name "${SCRIPT}" NAME_WE)
if(name MATCHES "^Bad")
    # Each case: "#case <expected exit code> <expected text in the error>" then its lines, up to
    # the next case.
    file(STRINGS "${SCRIPT}" lines)
    set(cases 0)
    set(body "")
    set(expected_code "")
    set(expected_text "")
    list(APPEND lines "#case end")
    foreach(line IN LISTS lines)
        if(line MATCHES "^#case ([^ ]+) ?(.*)$")
            # The next case's header, kept before running this case's matches overwrite it.
            set(next_code "${CMAKE_MATCH_1}")
            set(next_text "${CMAKE_MATCH_2}")
            if(NOT expected_code STREQUAL "")
                math(EXPR cases "${cases} + 1")
                file(WRITE "${WORK}/case${cases}.tether" "${body}")
                run_tool(${cases} "${WORK}/case${cases}.tether" result output)
                if(NOT result STREQUAL expected_code OR NOT output MATCHES "${expected_text}")
                    message(FATAL_ERROR "Case ${cases} (\"${expected_text}\"): exit ${result}, "
                                        "expected ${expected_code}; output:\n${output}")
                endif()
                if(EXISTS "${WORK}/run${cases}.cdb" AND expected_code STREQUAL "2")
                    message(FATAL_ERROR "Case ${cases}: a refused script wrote a log")
                endif()
            endif()
            set(expected_code "${next_code}")
            set(expected_text "${next_text}")
            set(body "")
        else()
            string(APPEND body "${line}\n")
        endif()
    endforeach()
    message(STATUS "${cases} bad scripts refused as expected")
    file(REMOVE_RECURSE "${WORK}")
    return()
endif()

foreach(run 1 2)
    run_tool(${run} "${SCRIPT}" result output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Run ${run} of ${SCRIPT} failed (${result}):\n${output}")
    endif()
endforeach()
message(STATUS "${output}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/run1.cdb" "${WORK}/run2.cdb"
                RESULT_VARIABLE differs)
if(differs)
    message(FATAL_ERROR "The two runs of ${SCRIPT} gave different CDB logs: ${WORK}/run1.cdb, ${WORK}/run2.cdb")
endif()
if(DEFINED ENV{ZR_TETHER_REGENERATE} AND NOT "$ENV{ZR_TETHER_REGENERATE}" STREQUAL "" AND
   NOT "$ENV{ZR_TETHER_REGENERATE}" STREQUAL "0")
    file(COPY_FILE "${WORK}/run1.cdb" "${GOLDEN}")
    message(STATUS "Wrote the golden log ${GOLDEN}")
elseif(NOT EXISTS "${GOLDEN}")
    message(FATAL_ERROR "No golden log ${GOLDEN}: run ctest with ZR_TETHER_REGENERATE=1 to write it")
else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/run1.cdb" "${GOLDEN}"
                    RESULT_VARIABLE differs)
    if(differs)
        message(FATAL_ERROR "The CDB log of ${SCRIPT} differs from its golden log ${GOLDEN}: see ${WORK}/run1.cdb")
    endif()
endif()
file(REMOVE_RECURSE "${WORK}")
