#include "USimPictures.h"

#include "USimBack.h"
#include "USimPagesCapture.h"
#include "USimSlots.h"

#include <algorithm>
#include <mutex>

CSimPictures::CSimPictures(CSimBack& back) : fBack(back)
{
    fBack.Slots().SetHostExposureHook([this](uint64_t now) { Release(now); });
    SetSimCaptureReportHook(fBack, [this](uint64_t now, sSimCaptureReport& report) {
        if (fTaken.empty())
            return;
        const sSimPicture& last = fTaken.back();
        if (now < last.fStoredAt) {
            report.fPictureDimension1 = 0;
            report.fPictureDimension2 = 0;
            report.fPictureDataSize = 0;
        } else {
            report.fPictureDimension1 = last.fValue1;
            report.fPictureDimension2 = last.fValue2;
            report.fPictureDataSize = last.fDataSize;
        }
    });
}

CSimPictures::~CSimPictures()
{
    fBack.Slots().SetHostExposureHook(nullptr);
    SetSimCaptureReportHook(fBack, nullptr);
}

void CSimPictures::SetPicture(uint32_t value1, uint32_t value2, uint32_t dataSize)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fValue1 = value1;
    fValue2 = value2;
    fDataSize = dataSize;
}

void CSimPictures::SetReadoutTime(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fReadoutMs = ms;
}

std::vector<sSimPicture> CSimPictures::Taken() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fTaken;
}

void CSimPictures::Release(uint64_t now)
{
    sSimPicture picture;
    picture.fReleasedAt = now;
    picture.fExposureMs = SimCaptureSettings(fBack).fExposureTime;
    picture.fStoredAt = now + picture.fExposureMs + fReadoutMs;
    picture.fValue1 = fValue1;
    picture.fValue2 = fValue2;
    picture.fDataSize = fDataSize;
    fTaken.push_back(picture);
    // Busy from the release to the end of the readout; the slot fills during the readout.
    const uint64_t clock = SimClockNow();
    const uint64_t left = picture.fStoredAt > clock ? picture.fStoredAt - clock : 0;
    fBack.SetBusyFor(uint32_t(std::max<uint64_t>(left, 1)));
    fBack.Slots().ScriptRemoteExposure(now + picture.fExposureMs, fDataSize, fReadoutMs);
}
