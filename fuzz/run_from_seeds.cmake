# Runs one fuzz target from its seeds: cmake -DFUZZER=... -DOPTIONS=... -DSEEDS=... -DWORK=... -P
# The inputs it finds go to a folder emptied first (libFuzzer writes them into the first folder
# named), so the seeds in the source tree stay as they are and every run starts from the same
# place; an input that fails is kept in WORK as crash-*, leak-* or timeout-*.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/found)
execute_process(COMMAND ${FUZZER} ${OPTIONS} -artifact_prefix=${WORK}/ ${WORK}/found ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    file(GLOB failing ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
    message(FATAL_ERROR "${FUZZER} failed (${result}) from the seeds in ${SEEDS}: ${failing}")
endif()
