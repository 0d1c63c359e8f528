#include "UQPKLib.h"

#include "UPlaceholderConstants.h"

static_assert(kQPKRandomModulus > 1 && kQPKRandomModulus <= 0x100000000ull, "the state is 32 bits");

uint32_t CQPKLib::NextRandom(uint32_t& state)
{
    state = static_cast<uint32_t>((static_cast<uint64_t>(state) * kQPKRandomMultiplier) % kQPKRandomModulus);
    return state;
}
