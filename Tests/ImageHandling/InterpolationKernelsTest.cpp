// Interpolation kernels and weight tables: the kernels' fixed points, the phase sums and shapes
// of the three tables, their agreement with an independent single-precision evaluation, and one
// build per table when many threads ask at once.
#include "NumpyReference.h"
#include "UInterpolationKernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct sTable {
    const char* name;
    const int32_t* (*get)();
    int32_t taps;
    const char* kernel;      // the kernel in numpy, of float32 x
};

const sTable kTables[] = {
    {"cubic", [] { return GetInterpolationTable4(false); }, 4,
     "np.where(np.abs(x) < 1, 1 - 2*x*x + np.abs(x)**3, np.where(np.abs(x) < 2, 4 - 8*np.abs(x) + 5*x*x - np.abs(x)**3, 0))"},
    {"lanczos2", [] { return GetInterpolationTable4(true); }, 4, "lanczos(x, 2)"},
    {"lanczos3", GetLanczos3Table, 6, "lanczos(x, 3)"},
};

TEST(InterpolationKernels, KernelFixedPoints)
{
    EXPECT_EQ(CubicKernel(0), 1.0f);
    EXPECT_EQ(CubicKernel(1), 0.0f);
    EXPECT_EQ(CubicKernel(-1), 0.0f);
    EXPECT_EQ(CubicKernel(2.5f), 0.0f);
    EXPECT_EQ(LanczosKernel(0, 3), 1.0f);
    EXPECT_EQ(LanczosKernel(3.01f, 3), 0.0f);
    EXPECT_NEAR(LanczosKernel(1, 2), 0.0f, 1e-6);
    EXPECT_EQ(Lanczos4(0), 1.0);
    EXPECT_EQ(Lanczos4(4.5), 0.0);

    double weights[8];
    ASSERT_TRUE(Lanczos4Weights(weights, 0));
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(weights[i], i == 4 ? 1.0 : 0.0, 1e-12) << i;
    ASSERT_TRUE(Lanczos4Weights(weights, 0.5));
    double sum = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(weights[i], weights[7 - i], 1e-12) << i;   // symmetric about taps 3 and 4
        sum += weights[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_GT(weights[3], 0.5 * 0.9);
}

TEST(InterpolationKernels, TablesSumToOneInEveryPhase)
{
    for (const sTable& table : kTables) {
        const int32_t* w = table.get();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w, table.get()) << "built once and shared";
        for (int32_t p = 0; p < kInterpolationPhases; ++p) {
            int32_t sum = 0;
            for (int32_t k = 0; k < table.taps; ++k)
                sum += w[p * table.taps + k];
            // Each entry is truncated toward zero on its own: negative lobes round up, positive
            // ones down.
            EXPECT_NEAR(sum, kInterpolationOne, table.taps) << table.name << " phase " << p;
        }
    }
    // Fraction 1/1024: the cubic weights sit almost wholly on offset 0 (entry 1); in the last
    // phase on offset 1 (entry 2).
    const int32_t* cubic = GetInterpolationTable4(false);
    EXPECT_GT(cubic[1], kInterpolationOne - 40);
    EXPECT_GT(cubic[(kInterpolationPhases - 1) * 4 + 2], kInterpolationOne - 40);
    // Phases p and 511 - p stand for mirrored fractions: their weights are mirrored too.
    for (const sTable& table : kTables) {
        const int32_t* w = table.get();
        for (int32_t p = 0; p < kInterpolationPhases; ++p)
            for (int32_t k = 0; k < table.taps; ++k)
                ASSERT_NEAR(w[p * table.taps + k], w[(kInterpolationPhases - 1 - p) * table.taps + table.taps - 1 - k], 2)
                    << table.name << " phase " << p << " entry " << k;
    }
}

TEST(InterpolationKernels, TablesMatchNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    for (const sTable& table : kTables) {
        const std::string script = std::string(
            "pi = np.float32(3.1415927)\n"
            "def lanczos(x, a):\n"
            "    a = np.float32(a)\n"
            "    px = pi * x\n"
            "    with np.errstate(divide='ignore', invalid='ignore'):\n"
            "        v = a * np.sin(px) * np.sin(px / a) / (px * px)\n"
            "    return np.where(np.abs(x) > a, np.float32(0), np.where(np.abs(x) < 1e-6, np.float32(1), v)).astype(np.float32)\n"
            "n = ") + std::to_string(table.taps) + "\n"
            "f = ((np.arange(512, dtype=np.float32) + np.float32(0.5)) / np.float32(512))[:, None]\n"
            "x = (np.arange(n, dtype=np.float32)[None, :] + f - np.float32(n // 2)).astype(np.float32)\n"
            "v = (" + table.kernel + ").astype(np.float32)[:, ::-1]\n"
            "s = v.sum(axis=1, dtype=np.float32)[:, None]\n"
            "out(np.trunc(v * (np.float32(1) / s) * np.float32(16384)))\n";
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy(script, {0}, reference)) << table.name;
        ASSERT_EQ(reference.size(), size_t(kInterpolationPhases * table.taps)) << table.name;
        const int32_t* w = table.get();
        for (size_t i = 0; i < reference.size(); ++i)
            ASSERT_NEAR(w[i], reference[i], 1) << table.name << " entry " << i;
    }
}

// A fresh process, so that no table exists yet when the threads start.
TEST(InterpolationKernels, ConcurrentFirstRequestsShareOneTable)
{
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            std::vector<const int32_t*> seen(8);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&, i] {
                    while (!go)
                        std::this_thread::yield();
                    seen[size_t(i)] = i % 2 ? GetLanczos3Table() : GetInterpolationTable4(i % 4 == 0);
                });
            go = true;
            for (auto& thread : threads)
                thread.join();
            bool same = true;
            for (int i = 0; i < 8; ++i)
                same = same && seen[size_t(i)] == (i % 2 ? GetLanczos3Table() : GetInterpolationTable4(i % 4 == 0));
            int32_t sum = 0;
            for (int k = 0; k < 6; ++k)
                sum += GetLanczos3Table()[100 * 6 + k];
            std::exit(same && std::abs(sum - kInterpolationOne) <= 6 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
