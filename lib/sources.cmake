# The library's files, named once for every build that compiles them: the
# main build (lib/CMakeLists.txt) and the fuzz project (fuzz/CMakeLists.txt).
#
#   HMM_SOURCES          the library's sources, without the random source,
#                        and the kernel copies' units (below)
#   HMM_DRAWSRC_SOURCE   the random source, which the main build also
#                        delivers alone as drawsrc.o
#   HMM_PUBLIC_HEADERS   the C headers callers include; the ones installed
#   HMM_PUBLIC_DIR       where they are (the library's face)
#   HMM_INTERNAL_DIR     the folders of the internal headers, beside their
#                        sources, reached only through the target
#                        hmm_internal
#
# The library by layer: the array, random, model, sequence and pass modules
# in lib/ itself; simd/ the instruction-set kernels' dispatch and the
# expectation step's entry points; scan/ the input scanners; io/ the
# readers and writers of the workflow's files and the posterior table; fit/
# the workflow's counts, loop, checkpointed passes and decoding.
set(HMM_PUBLIC_DIR ${CMAKE_CURRENT_LIST_DIR}/include)
set(HMM_INTERNAL_DIR ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/simd
    ${CMAKE_CURRENT_LIST_DIR}/scan ${CMAKE_CURRENT_LIST_DIR}/io ${CMAKE_CURRENT_LIST_DIR}/fit)

# One source a line, so that modules added side by side merge cleanly.
set(HMM_SOURCES
  nrutil.cpp
  hmmutils.cpp
  sequence.cpp
  forward.cpp
  backward.cpp
  baum.cpp
  random.cpp
  status.cpp
  fault.cpp
  version.cpp
  simd/simd.cpp
  fit/viterbi.cpp
  fit/counts.cpp
  fit/labels.cpp
  fit/totals.cpp
  fit/reestimate.cpp
  fit/loop.cpp
  fit/sequences.cpp
  fit/flat.cpp
  fit/checkpoint.cpp
  fit/schedule.cpp
  fit/posteriors.cpp
  fit/likelihood.cpp
  fit/inplace.cpp
  fit/fit.cpp
  fit/criteria.cpp
  fit/relabel.cpp
  io/seqset.cpp
  io/modelio.cpp
  io/table.cpp
  io/pathset.cpp)
list(TRANSFORM HMM_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)

# Each instruction set's copy of a kernel file compiles in a unit of its
# own, so that the copies build side by side instead of one long compile
# each (simd/simd_kernels.h): a two-line unit per kernel file and set, made
# in the build tree.  A set compiled out (the generic-only build) leaves its
# units empty.
set(HMM_KERNEL_FAMILIES forward backward posterior)
set(HMM_KERNEL_SETS generic avx2 avx512)
foreach(family ${HMM_KERNEL_FAMILIES})
  foreach(set_name ${HMM_KERNEL_SETS})
    list(FIND HMM_KERNEL_SETS ${set_name} isa)
    set(unit ${CMAKE_BINARY_DIR}/kernel_copies/${family}_${set_name}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT
         "// The ${set_name} copy of the ${family} kernels.\n#define HMM_KERNELS_COPY ${isa}\n#include \"${family}_copies.h\"\n")
    list(APPEND HMM_SOURCES ${unit})
  endforeach()
endforeach()
set(HMM_DRAWSRC_SOURCE ${CMAKE_CURRENT_LIST_DIR}/drawsrc.cpp)

set(HMM_PUBLIC_HEADERS hmm.h nrutil.h hmmpost.h posttable.h)
list(TRANSFORM HMM_PUBLIC_HEADERS PREPEND ${HMM_PUBLIC_DIR}/)
