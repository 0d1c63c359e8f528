#pragma once
// A merged series the tethered tool took, developed with the multi-shot sequence and measured
// against the scene the simulated back saw, beside the series' first shot developed alone.
#include <cstddef>
#include <cstdint>
#include <string>

class CSimPictures;

struct sTetherSeriesFigures {
    bool fDeveloped = false;
    size_t fShots = 0;        // the series' shots the back took
    int32_t fStep = 1;        // 2 where the merge doubles the grid
    double fMerged = 0;       // dB
    double fFirstAlone = 0;   // dB
    int32_t fDarkEdgeLines = 0;   // edge rows and columns of the developed merge left dark
};

// The merged document at `path`, of the series whose pictures the back took from picture `from`
// up to `to`, against the scene of `seed`; the first shot is written at `alonePath` to be developed.
sTetherSeriesFigures MeasureTetherSeries(const std::string& path, const CSimPictures& pictures, size_t from,
                                         size_t to, uint32_t seed, const std::string& alonePath);
