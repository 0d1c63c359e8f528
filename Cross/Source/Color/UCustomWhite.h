#pragma once
// A custom white: a flat-field reference, a capture of an evenly lit white surface reduced to a
// coarse grid of tiles, each holding the mean R, G1, G2, B levels of its area. Every image's
// adjustment record holds one, persisted nested under "CustomWhite". The stream form is the
// version byte alone; the content travels in the keyed form.
// Stand-in: holds the reference grid with its keyed form, the usable test and the checksum; replaced by the CustomWhite family.
#include "UStreamable.h"

#include <cstdint>
#include <string>
#include <vector>

class CCustomWhite : public CStreamable {
public:
    static constexpr int32_t kGridVersion = 2;       // a grid made by this system
    static constexpr int32_t kOldGridVersion = 1;
    static constexpr int32_t kStitchedVersion = 200;

    CCustomWhite();
    ~CCustomWhite() override;

    // -1 when the record has no levels; every other key is written all the same.
    int16_t Encode(CKeyCoder& coder) const override;
    // -1 when the grid is empty or the stored levels do not have its size; the other fields
    // are read in both cases.
    int16_t Decode(CKeyCoder& coder) override;

    // A reference that can correct: a known version, at least 2 x 2 tiles and levels.
    bool IsUsable() const;
    bool HasLevels() const { return !fRGGBData.empty(); }
    // The identity of the reference's effect: 1 with fUseCenterAsRef, 2 with fAdjustColors, 4 with
    // fAdjustLight, plus the sum of all levels, wrapping in 32 bits.
    int32_t GetChecksum() const;

    // Replaces the grid; `levels` holds width x height x 4 values (R, G1, G2, B per tile).
    void SetGrid(int32_t width, int32_t height, std::vector<uint16_t> levels);

    int32_t fVersion = kGridVersion;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fCenterX = -1;
    int32_t fCenterY = -1;
    int32_t fOrientation = 0;
    int32_t fTileSize = 100;       // never persisted
    double fHSize = 0.0;
    double fVSize = 0.0;
    std::vector<uint16_t> fRGGBData;
    std::string fName;
    bool fUseCenterAsRef = false;
    bool fAdjustColors = true;
    bool fAdjustLight = false;
};
