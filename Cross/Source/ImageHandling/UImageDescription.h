#pragma once
// How an image is framed and output, next to its adjustments: zoom, resolution, crop, rotation,
// mirroring and a few capture values. Every image setting owns one, and so do the application
// preferences.
// Stand-in: CImageDescription has no fields, only its version 11; replaced by the ImageDescription family.
#include "UStreamable.h"

class CImageDescription : public CStreamable {
public:
    CImageDescription();
    ~CImageDescription() override;

    int8_t GetVersion() const override { return 11; }
};
