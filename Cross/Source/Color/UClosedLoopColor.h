#pragma once
// The record of a closed-loop colour calibration, which makes a camera's colour table from a
// photograph of a colour chart. Every image's adjustment record holds one, persisted nested
// under "ClosedLoopColor"; only its name, version and active flag persist.
// Stand-in: keeps name, version and active flag with their keyed form; replaced by the ClosedLoopColor family.
#include "UStreamable.h"

#include <cstdint>
#include <string>

class CClosedLoopColor : public CStreamable {
public:
    CClosedLoopColor();
    ~CClosedLoopColor() override;

    // "Name", "Version", "Active", in that order; missing keys read as the coder gives them.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    int32_t fVersion = 1;
    std::string fName;
    bool fActive = false;
};
