// Operations on arrays of sticks: short lines of samples through or beside a site, held as
// doubles one stick after the other, whose first sample is the value the stick proposes.
#include "UDemosaicCorrelat.h"

#include "UDemosaicCorrelatInternal.h"

#include <cassert>
#include <cmath>

bool CDemosaicCorrelat::sScalarSticks = false;
bool CDemosaicCorrelat::sWideSticks = correlat::ProcessorRunsWideSticks();

namespace {
// Level matching by member: sticks, samples per stick, samples in the leading group, whether
// the leading group is the one scaled, how much the running count rises.
struct sMatchMember {
    int32_t fSticks, fLength, fLeading;
    bool fScaleLeading;
    int32_t fRaise;
};
constexpr sMatchMember kMatchMembers[9] = {{0, 0, 0, false, 0},   {10, 5, 3, true, 10}, {4, 5, 2, true, 4},
                                           {12, 5, 3, false, 12}, {8, 5, 3, true, 8},   {8, 5, 2, false, 8},
                                           {2, 5, 3, true, 0},    {16, 4, 2, true, 16}, {16, 4, 2, false, 16}};

// Sticks and samples per stick of the variation members and of the selection members.
struct sStickShape {
    int32_t fSticks, fLength;
};
constexpr sStickShape kVariationMembers[7] = {{0, 0}, {14, 5}, {28, 5}, {2, 5}, {8, 5}, {16, 4}, {32, 4}};
constexpr sStickShape kSelectionMembers[4] = {{0, 0}, {14, 5}, {2, 5}, {16, 4}};

// The members' instances, by member (the shapes of kMatchMembers).
template <int32_t kSticks, int32_t kLength, int32_t kLeading, bool kScaleLeading>
bool MatchLevels(double minWeightSum, double* sticks, double* factor, bool scalar, bool wide)
{
    return correlat::MatchLevels<kSticks, kLength, kLeading, kScaleLeading>(minWeightSum, sticks, factor, scalar, wide);
}
using tMatchLevels = bool (*)(double minWeightSum, double* sticks, double* factor, bool scalar, bool wide);
constexpr tMatchLevels kMatchLevels[9] = {nullptr,
                                          &MatchLevels<10, 5, 3, true>,
                                          &MatchLevels<4, 5, 2, true>,
                                          &MatchLevels<12, 5, 3, false>,
                                          &MatchLevels<8, 5, 3, true>,
                                          &MatchLevels<8, 5, 2, false>,
                                          &MatchLevels<2, 5, 3, true>,
                                          &MatchLevels<16, 4, 2, true>,
                                          &MatchLevels<16, 4, 2, false>};
}   // namespace

bool CDemosaicCorrelat::MatchStickLevels(int32_t member, double* sticks, double* factors, int32_t& count) const
{
    assert(member >= 1 && member <= 8);
    const bool result = kMatchLevels[member](fMinWeightSum, sticks, factors + count, sScalarSticks, sWideSticks);
    count += kMatchMembers[member].fRaise;
    return result;
}

namespace {
// The members' instances, by member (the shapes of kVariationMembers).
template <int32_t kSticks, int32_t kLength>
void Variations(const double* sticks, double* deviations, double* variations, bool scalar, bool wide)
{
    correlat::Variations<kSticks, kLength>(sticks, deviations, variations, scalar, nullptr, wide);
}
using tVariations = void (*)(const double* sticks, double* deviations, double* variations, bool scalar, bool wide);
constexpr tVariations kVariations[7] = {nullptr,           &Variations<14, 5>, &Variations<28, 5>, &Variations<2, 5>,
                                        &Variations<8, 5>, &Variations<16, 4>, &Variations<32, 4>};
}   // namespace

int32_t CDemosaicCorrelat::ComputeStickVariation(int32_t member, const double* sticks, double* deviations,
                                                 double* variations, int32_t& highest, int32_t& secondLowest) const
{
    ComputeStickVariations(member, sticks, deviations, variations);
    return correlat::LowestTwo(variations, kVariationMembers[member].fSticks, secondLowest, &highest);
}

void CDemosaicCorrelat::ComputeStickVariations(int32_t member, const double* sticks, double* deviations,
                                               double* variations) const
{
    assert(member >= 1 && member <= 6);
    kVariations[member](sticks, deviations, variations, sScalarSticks, sWideSticks);
}

// The cheapest stick's value; a second stick that is itself cheaper than the threshold takes a
// share of cost_best / (cost_best + cost_second), never more than half.
double CDemosaicCorrelat::SelectWeightedStickValue(int32_t member, const double* sticks, const double* costs,
                                                   double& bestCost, int32_t& best, double& secondCost,
                                                   double threshold, int32_t& second, double& alpha) const
{
    assert(member >= 1 && member <= 3);
    const sStickShape& shape = kSelectionMembers[member];
    best = correlat::LowestTwo(costs, shape.fSticks, second, nullptr);
    bestCost = costs[best];
    secondCost = costs[second];
    alpha = 0;
    if (secondCost < threshold) {
        const double s = bestCost + secondCost;
        alpha = s < 1.1920928955078125e-07 ? 0.5 : bestCost / s;
        assert(.5 >= alpha);
    }
    return (1 - alpha) * sticks[best * shape.fLength] + alpha * sticks[second * shape.fLength];
}

// When the vertical and horizontal sticks through the site are the two best, and all three
// pairs of vertical and horizontal sticks agree clearly on one axis, the blend is cancelled in
// favour of that axis.
double CDemosaicCorrelat::ResolveAxisPair(const double* sticks, const double* costs, int32_t best, int32_t second,
                                          double& alpha, double value, int32_t& sampleOffset) const
{
    if (!((best == 0 && second == 1) || (best == 1 && second == 0)))
        return value;
    for (int32_t i = 0; i < 3; ++i) {
        const double d = costs[fPairIndex[i + 3]] - costs[fPairIndex[i]];
        if (best == 0 ? !(d >= 0.05) : !(d <= -0.05))
            return value;
    }
    if (alpha < 1e-5)
        return value;
    alpha = 0;
    sampleOffset = 5 * best;
    return sticks[5 * best];
}

// The shape difference of two sticks: 80 % of their level difference is taken out before the
// root mean square of what differs, relative to the two levels together, limited to 0..1.
double CDemosaicCorrelat::StickDissimilarity(const double* a, const double* b, int32_t length) const
{
    return correlat::Dissimilarity(a, b, length, fPassParams[27]);
}

void CDemosaicCorrelat::StickDissimilarityPair(const double* a, const double* b, const double* c, int32_t length,
                                               double& ab, double& ac) const
{
    if (length == 5) {
        correlat::DissimilarityPair<5>(a, b, c, fPassParams[27], ab, ac, sScalarSticks);
        return;
    }
    if (length == 4) {
        correlat::DissimilarityPair<4>(a, b, c, fPassParams[27], ab, ac, sScalarSticks);
        return;
    }
    ab = StickDissimilarity(a, b, length);
    ac = StickDissimilarity(a, c, length);
}
