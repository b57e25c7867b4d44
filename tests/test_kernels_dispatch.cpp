// The choice of instruction set: the cap of HMMPOST_ISA as the library
// reports it, and as the programs act on it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "hmmpost.h"
#include "simd.h"
#include "testutil.h"

namespace {

// Sets HMMPOST_ISA (or unsets it, for null) for the life of the object.
class IsaEnvironment {
public:
    // The previous value is kept as a copy in old_, because the pointer from getenv may no longer
    // be valid once setenv or unsetenv has run. had_ is separate from the text so that a variable
    // set to "" is put back as "" and not removed.
    explicit IsaEnvironment(const char *value) {
        const char *old = getenv("HMMPOST_ISA");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv("HMMPOST_ISA", value, 1);
        else
            unsetenv("HMMPOST_ISA");
    }
    ~IsaEnvironment() {
        if (had_)
            setenv("HMMPOST_ISA", old_.c_str(), 1);
        else
            unsetenv("HMMPOST_ISA");
    }

private:
    bool had_;
    std::string old_;
};

// Gives the set a cap really leads to on this processor: the lower of the cap and the best one
// supported. Where the best is kAvx2, capped(kAvx512) is kAvx2. The comparison relies on the order
// of the enumerators.
simd::Isa capped(simd::Isa isa) {
    return isa < simd::best_supported_isa() ? isa : simd::best_supported_isa();
}

TEST(KernelDispatch, EnvironmentCapsTheInstructionSet) {
    const struct {
        const char *value;  // null: unset
        int status;
        simd::Isa isa;
    } cases[] = {
        {nullptr, HMM_OK, simd::best_supported_isa()},
        {"", HMM_OK, simd::best_supported_isa()},
        {"generic", HMM_OK, simd::kGeneric},
        {"avx2", HMM_OK, capped(simd::kAvx2)},
        {"avx512", HMM_OK, capped(simd::kAvx512)},
        // Anything else is refused, and the kernels fall back to the
        // generic path.
        {"AVX2", HMM_ERR_ARG, simd::kGeneric},
        {"avx2 ", HMM_ERR_ARG, simd::kGeneric},
        {"sse2", HMM_ERR_ARG, simd::kGeneric},
        {"avx", HMM_ERR_ARG, simd::kGeneric},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? std::string("HMMPOST_ISA=") + c.value : "HMMPOST_ISA unset");
        // Lives for one case only. The variable changes within a single process, so the
        // expectations hold only if the library looks at it anew for each case and does not keep
        // its first answer.
        IsaEnvironment environment(c.value);
        const char *name = nullptr;
        EXPECT_EQ(HMMInstructionSet(&name), c.status);
        // A name is expected for refused values too: that of the generic path. Starting from null
        // makes a call that stores nothing fail here.
        EXPECT_STREQ(name, simd::isa_name(c.isa));
        EXPECT_EQ(simd::active_isa(), c.isa);
        EXPECT_EQ(HMMInstructionSet(nullptr), c.status);
    }
}

TEST(KernelDispatch, ForcedSetOverridesTheEnvironment) {
    // A value that is refused by itself, so HMM_OK below can only come from the forced set.
    IsaEnvironment environment("bogus");
    simd::use_isa(simd::kAvx2);
    EXPECT_EQ(simd::active_isa(), capped(simd::kAvx2));
    EXPECT_EQ(HMMInstructionSet(nullptr), HMM_OK);
    // The forced set outlasts this test unless it is dropped here, and would then hide the
    // environment from later tests in the process.
    simd::reset_isa();
    EXPECT_EQ(HMMInstructionSet(nullptr), HMM_ERR_ARG);
}

// Every program refuses an unknown cap with one line and status 1 before
// it reads anything, and under every valid cap prints what it prints
// without one.
TEST(KernelDispatch, ProgramsHonourTheCap) {
    testutil::TempDir dir;
    std::string seq = dir.write("o.seq", "T= 12\n1 2 2 1 3 3 1 2 1 1 3 2\n");
    std::string model = dir.write("m.hmm",
                                  "M= 3\nN= 2\nA:\n0.9 0.1\n0.2 0.8\nB:\n0.5 0.3 0.2\n"
                                  "0.1 0.2 0.7\npi:\n0.6 0.4\n");
    struct Program {
        std::string path;
        std::vector<std::string> args;
        std::string refusal;
    };
    std::vector<Program> programs = {
        {testutil::evalpost(), {"-I", model, seq}, "Error: HMMPOST_ISA=avx: "},
        {testutil::trainpost(), {"-v", "-I", model, seq}, "Error: HMMPOST_ISA=avx: "},
    };
    // An empty path leaves this program out of the run.
    if (!testutil::hmmpost().empty())
        programs.push_back({testutil::hmmpost(), {"posterior", "-m", model, seq},
                            "hmmpost: HMMPOST_ISA=avx: "});
    for (const Program &p : programs) {
        std::vector<std::string> argv = {p.path};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        SCOPED_TRACE(p.path);
        testutil::Outcome plain;
        {
            // The inner scope ends the unset state before the loop sets its own values; the child
            // process inherits whatever is set when it starts.
            IsaEnvironment environment(nullptr);
            plain = testutil::run_program(argv);
        }
        ASSERT_EQ(plain.status, 0) << plain.err;
        for (const char *value : {"generic", "avx2", "avx512"}) {
            IsaEnvironment environment(value);
            testutil::Outcome capped_run = testutil::run_program(argv);
            EXPECT_EQ(capped_run.status, 0) << value;
            EXPECT_EQ(capped_run.out, plain.out) << value;
            EXPECT_EQ(capped_run.err, plain.err) << value;
        }
        IsaEnvironment environment("avx");
        testutil::Outcome refused = testutil::run_program(argv);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err.rfind(p.refusal, 0), 0u) << refused.err;
        // The first newline must also be the last character. Empty output would pass this
        // comparison, since both sides become npos, but fails the prefix check above.
        EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << "one line";
    }
}

}  // namespace
