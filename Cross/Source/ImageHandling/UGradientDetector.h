#pragma once
// The moiré strength of every sample of a 16-bit Bayer mosaic: large where the mosaic shows the
// fine, colour-alternating structure that demosaicing turns into moiré, 0 in flat or dark areas.
// At green sites it is a normalised second difference of the greens along both diagonals; at
// red and blue sites it combines a normalised second difference of the eight neighbours
// (brought to the green level) with how much more the greens vary than red and blue.
//
// Sites: red at even row and even column, blue at odd row and odd column, Green1 beside red in
// its row, Green2 below red.
#include <cstdint>

class CGenImage;

class CGradientDetector {
public:
    // origin is the region's (left, top), end its (right, bottom), both exclusive at the end.
    // noiseLimit (a) and noise (b) come from the moiré settings; the two option flags are kept
    // and change nothing.
    CGradientDetector(CGenImage* mosaic, const int32_t origin[2], const int32_t end[2], bool colourVariance,
                      bool firstOption, double noiseLimit, double noise, bool secondOption, int32_t level);
    CGradientDetector(const CGradientDetector&) = delete;
    CGradientDetector& operator=(const CGradientDetector&) = delete;
    ~CGradientDetector() = default;

    // A new float image of the mosaic's size holding the strengths (0 outside the evaluated
    // sites), owned by the caller; null when it cannot be made or the mosaic is not one channel
    // of 16-bit samples.
    CGenImage* Run();
    // A new zeroed float image with the green sites filled; its buffer is null when it could not
    // be allocated.
    CGenImage* GradAtGreen();
    // Fill the red and blue sites of the image (a new zeroed one when null), or delete it and
    // answer null when it is not valid. Lab: colour variation and curvature over 7 x 7 lists;
    // plain: the curvature less the red-blue variation difference.
    CGenImage* CombinedGradLab_AtRed(CGenImage* image);
    CGenImage* CombinedGrad_AtRed(CGenImage* image);

    // centre - neighbour, clamped to -0.66 .. 0.33 of the centre; 0 below fMinDiff in magnitude.
    double ClampedDifference(double centre, double neighbour) const;

    double fDarkThr;
    double fMinDiff;
    double fLowerFactor = -0.66;
    double fUpperFactor = 0.33;
    double fNoise;
    double fMeanOffset;
    int32_t fLevel;
    struct sRegion {
        int32_t fLeft, fTop, fRight, fBottom;
    } fRegion;
    CGenImage* fMosaic;
    bool fFirstOption;
    bool fColourVariance;
    bool fSecondOption;

private:
    struct sRedSites {
        int32_t fLast = 0, fEnd = 0, fRow0 = 0, fColumn0 = 0;
    };
    bool CanRead() const;
    CGenImage* RedSiteOutput(CGenImage* image) const;
    sRedSites RedSites() const;
    const uint16_t* Row(int32_t y) const;
};
