# The library's files, named once for every build that compiles them: the
# main build (lib/CMakeLists.txt) and the fuzz project (fuzz/CMakeLists.txt).
#
#   HMM_SOURCES          the library's sources, without the random source
#   HMM_DRAWSRC_SOURCE   the random source, which the main build also
#                        delivers alone as drawsrc.o
#   HMM_PUBLIC_HEADERS   the C headers callers include; the ones installed
#   HMM_PUBLIC_DIR       where they are (the library's face)
#   HMM_INTERNAL_DIR     the internal headers, beside the sources, reached
#                        only through the target hmm_internal
set(HMM_PUBLIC_DIR ${CMAKE_CURRENT_LIST_DIR}/include)
set(HMM_INTERNAL_DIR ${CMAKE_CURRENT_LIST_DIR})

set(HMM_SOURCES
  nrutil.cpp hmmutils.cpp sequence.cpp forward.cpp backward.cpp baum.cpp simd.cpp
  viterbi.cpp counts.cpp checkpoint.cpp fit.cpp seqset.cpp modelio.cpp)
list(TRANSFORM HMM_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
set(HMM_DRAWSRC_SOURCE ${CMAKE_CURRENT_LIST_DIR}/drawsrc.cpp)

set(HMM_PUBLIC_HEADERS hmm.h nrutil.h hmmpost.h)
list(TRANSFORM HMM_PUBLIC_HEADERS PREPEND ${HMM_PUBLIC_DIR}/)
