#include "UCameraData.h"

#include "UCmosDark.h"
#include "UMorvaneCFCalibration.h"
#include "UResultCodes.h"

#include <algorithm>

namespace {

constexpr uint32_t kRowLengthOffset = 44;

// Puts the header's row length back on every way out.
class CRowLengthGuard {
public:
    explicit CRowLengthGuard(sCalibrationHeader& header) : fHeader(header), fSaved(header.Width()) {}
    CRowLengthGuard(const CRowLengthGuard&) = delete;
    CRowLengthGuard& operator=(const CRowLengthGuard&) = delete;
    ~CRowLengthGuard() { fHeader.SetU16(kRowLengthOffset, fSaved); }

private:
    sCalibrationHeader& fHeader;
    uint16_t fSaved;
};

}  // namespace

int32_t CCameraData::CorrectDarkProfile(sCalibrationHeader& header, uint16_t* frame, int32_t width, int32_t height,
                                        uint32_t iso, uint32_t exposureMs)
{
    const CRowLengthGuard guard(header);
    double seconds = 0, gain = 1, darkCurrentScale = 0;
    if (iso > 0 && exposureMs > 0) {
        const double ratio = std::min(double(iso) / 200.0, 16.0);
        seconds = exposureMs * 0.001;
        gain = std::max(ratio, 1.0);
        darkCurrentScale = CmosDarkCurrentScale(seconds, ratio);
    }
    sCmosDark record;
    uint16_t rowLength = header.Width();
    if (!LoadCmosDarkCalibration(record, header.BackSerial(), rowLength, false, gain, darkCurrentScale, seconds))
        return kErrMissingCalibration;
    header.SetU16(kRowLengthOffset, rowLength);
    if (!frame || !CMosDark(frame, width, height, record))
        return kErrMissingCalibration;
    for (int32_t r = 0; r < height; ++r) {
        uint16_t* row = frame + int64_t(r) * width;
        CMosDarkRow(row, row, width, 256, record, r);
        if (r >= 4)
            CorrectBlemishRow(row - 2 * int64_t(width), width, record, r - 2);
    }
    return 0;
}
