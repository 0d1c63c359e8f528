#pragma once
// How long the seeded mutation tests run. The defaults keep them short in the suite; by hand,
// ZR_MUTATION_SEED, ZR_MUTATION_ROUNDS and ZR_MUTATION_SECONDS run other seeds for longer.
// A failure names its seed and round, which reproduce it. The first kMinimumRounds always run, so a
// loaded machine shortens no run below a useful size.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

struct sMutationBudget {
    static constexpr int kMinimumRounds = 200;
    uint32_t fSeed;
    int fRounds;
    std::chrono::milliseconds fTime;

    bool Allows(int round, std::chrono::steady_clock::time_point start) const
    {
        if (round >= fRounds)
            return false;
        return round < kMinimumRounds || std::chrono::steady_clock::now() - start < fTime;
    }
};

inline sMutationBudget MutationBudget(uint32_t seed, int rounds, double seconds)
{
    const auto number = [](const char* name, double fallback) {
        const char* text = std::getenv(name);
        return text && *text ? std::strtod(text, nullptr) : fallback;
    };
    return {uint32_t(number("ZR_MUTATION_SEED", seed)), int(number("ZR_MUTATION_ROUNDS", rounds)),
            std::chrono::milliseconds(int64_t(number("ZR_MUTATION_SECONDS", seconds) * 1000))};
}
