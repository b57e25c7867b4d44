# Runs one program under valgrind's memcheck and fails on any invalid access.
# A complete run (COMPLETE=ON) must also end with every heap block released:
# no leak of any kind and nothing left in use at exit.  A refusal exits at
# once without releasing, so only its accesses are judged.
#
#   -DVALGRIND=<path> -DPROGRAM=<path> -DARGS=<arg|arg|...> -DSTATUS=<n>
#   -DCOMPLETE=ON|OFF -DWORKDIR=<dir>
#
# Arguments may name the small input files written to WORKDIR: good.seq,
# good.hmm, empty.seq, symbol.seq, minus.seq, short.hmm, and for the
# readers of sequence sets two.seq (two sequences) and cut.seq (a sequence
# whose symbols run out before its length), good.lab (labels of good.seq
# under good.hmm) and zero.hmm (a model under which good.seq has
# probability 0).
cmake_policy(SET CMP0007 NEW)
file(MAKE_DIRECTORY ${WORKDIR})
file(WRITE ${WORKDIR}/good.hmm "M= 2\nN= 2\nA:\n0.9 0.1\n0.2 0.8\nB:\n0.7 0.3\n0.1 0.9\npi:\n0.5 0.5\n")
file(WRITE ${WORKDIR}/good.seq "T= 5\n1 2 2 1 2\n")
file(WRITE ${WORKDIR}/empty.seq "")
file(WRITE ${WORKDIR}/symbol.seq "T= 3\n1 7 2\n")
file(WRITE ${WORKDIR}/minus.seq "T= -1\n1\n")
file(WRITE ${WORKDIR}/two.seq "T= 3\n1 2 2\nT= 4\n2 1 1 2\n")
file(WRITE ${WORKDIR}/cut.seq "T= 4\n1 2\n")
file(WRITE ${WORKDIR}/good.lab "T= 5\n0 1 0 2 0\n")
file(WRITE ${WORKDIR}/zero.hmm "M= 2\nN= 2\nA:\n0.9 0.1\n0.2 0.8\nB:\n1 0\n1 0\npi:\n0.5 0.5\n")
file(WRITE ${WORKDIR}/short.hmm "M= 2\nN= 2\nA:\n0.9 0.1\n0.2 0.8\nB:\n0.7\n")

string(REPLACE "|" ";" args "${ARGS}")
set(log ${WORKDIR}/memcheck.log)
set(options --tool=memcheck --error-exitcode=99 --log-file=${log})
if(COMPLETE)
  list(APPEND options --leak-check=full --show-leak-kinds=all
       --errors-for-leak-kinds=definite,indirect,possible)
else()
  list(APPEND options --leak-check=no)
endif()
execute_process(COMMAND ${VALGRIND} ${options} ${PROGRAM} ${args}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE stderr)
file(READ ${log} report)
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}\n${stderr}\n${report}")
endif()
if(NOT report MATCHES "ERROR SUMMARY: 0 errors")
  message(FATAL_ERROR "memcheck found errors\n${report}")
endif()
if(COMPLETE AND NOT report MATCHES "in use at exit: 0 bytes in 0 blocks")
  message(FATAL_ERROR "heap blocks left in use at exit\n${report}")
endif()
message(STATUS "memcheck clean: ${PROGRAM} ${args}")
