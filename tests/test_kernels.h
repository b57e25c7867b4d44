// What the kernel tests share: the fixtures they use, and the names of the
// kinds of model entries they draw, for traces and test names.
#ifndef HMM_TESTS_TEST_KERNELS_H
#define HMM_TESTS_TEST_KERNELS_H

#include "hmm_fixtures.h"

namespace kernel_tests {

using fixtures::Layout;
using fixtures::Matrix;
using fixtures::Model;
using fixtures::SameBits;
using fixtures::SameRows;
using fixtures::SameValues;
using fixtures::kernel::Kind;
using fixtures::kernel::kInfinite;
using fixtures::kernel::kNan;
using fixtures::kernel::kNegative;
using fixtures::kernel::kPositive;
using fixtures::kernel::kZeros;

inline const char *kind_name(Kind kind) {
    static const char *const kNames[] = {"positive", "zeros", "negative", "infinite", "nan"};
    return kNames[kind];
}

}  // namespace kernel_tests

#endif
