#include "USimPictures.h"

#include "USimBack.h"
#include "USimLoopChannel.h"
#include "USimPagesCapture.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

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
    fFigures = true;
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

std::vector<std::vector<uint16_t>> CSimPictures::ReadoutLines(size_t n) const
{
    sSimPicture picture;
    {
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        if (n >= fTaken.size() || fTaken[n].fSlot < 0)
            return {};
        picture = fTaken[n];
    }
    sCaptureResult capture;
    if (MakeCapture(Parameters(uint32_t(n), picture.fExposureMs, picture.fImageId), capture) != 0 ||
        capture.fRawHeight <= 0 || capture.fSamples.empty())
        return {};
    const size_t width = capture.fSamples.size() / size_t(capture.fRawHeight);
    std::vector<std::vector<uint16_t>> lines(size_t(capture.fRawHeight));
    for (size_t line = 0; line < lines.size(); ++line) {
        const auto first = capture.fSamples.begin() + std::ptrdiff_t(line * width);
        lines[line].assign(first, first + std::ptrdiff_t(width));
        uint16_t markers[4];
        const int32_t count = SimReadoutMarkerWords(picture.fMarkerOutput, int32_t(line), markers);
        for (int32_t i = 0; i < count && size_t(i) < width; ++i)
            lines[line][size_t(i)] = markers[i];
    }
    return lines;
}

sCaptureParameters CSimPictures::Parameters(uint32_t n, uint32_t exposureMs, uint32_t imageId) const
{
    sCaptureParameters parameters =
        fBack.Config().fScene.ParametersFor(n, fBack.Config().fSensorType, fBack.BackSerial());
    parameters.fExposureNumerator = std::max<uint32_t>(exposureMs, 1);
    parameters.fExposureDenominator = 1000;
    parameters.fCaptureId = imageId;
    if (parameters.fPreviewWidth <= 0 || parameters.fPreviewHeight <= 0) {
        parameters.fPreviewWidth = parameters.fWidth;
        parameters.fPreviewHeight = parameters.fHeight;
    }
    return parameters;
}

void CSimPictures::Release(uint64_t now)
{
    sSimPicture picture;
    picture.fReleasedAt = now;
    const sSimCaptureSettings settings = SimCaptureSettings(fBack);
    picture.fExposureMs = settings.fExposureTime;
    if (fBack.Config().fGeneration == eSimGeneration::kX1006 && settings.fCaptureMode == 0 &&
        settings.fSkipVerticalShift == 0)
        picture.fMarkerOutput = settings.fSelectedOutput;
    picture.fStoredAt = now + picture.fExposureMs + fReadoutMs;
    if (fFigures) {
        picture.fValue1 = fValue1;
        picture.fValue2 = fValue2;
        picture.fDataSize = fDataSize;
    } else {
        // The id only changes the text of ImageUniqueID, which keeps its length: the size known
        // now is the size of the picture stored later.
        sCaptureResult capture;
        std::string error;
        if (MakeCapture(Parameters(uint32_t(fTaken.size()), picture.fExposureMs, 1), capture, &error) != 0)
            fprintf(stderr, "Simulated back: picture %zu cannot be made: %s\n", fTaken.size(), error.c_str());
        picture.fValue1 = uint32_t(std::max(capture.fImageWidth, 0));
        picture.fValue2 = uint32_t(std::max(capture.fImageHeight, 0));
        picture.fDataSize = uint32_t(capture.fBytes.size());
    }
    fTaken.push_back(picture);
    // Busy from the release to the end of the readout; the slot fills during the readout.
    const uint64_t clock = SimClockNow();
    const uint64_t left = picture.fStoredAt > clock ? picture.fStoredAt - clock : 0;
    fBack.SetBusyFor(uint32_t(std::max<uint64_t>(left, 1)));
    const size_t n = fTaken.size() - 1;
    std::weak_ptr<bool> alive = fAlive;
    fBack.Slots().ScriptRemoteExposure(now + picture.fExposureMs, picture.fDataSize, fReadoutMs,
                                       [this, alive, n](uint32_t slot, uint32_t imageId) {
                                           if (!alive.expired())
                                               Stored(n, slot, imageId);
                                       });
}

void CSimPictures::Stored(size_t n, uint32_t slot, uint32_t imageId)
{
    sSimPicture& picture = fTaken[n];
    picture.fSlot = int32_t(slot);
    picture.fImageId = imageId;
    sCaptureResult capture;
    if (MakeCapture(Parameters(uint32_t(n), picture.fExposureMs, imageId), capture) != 0)
        return;
    fBack.Reads().SetHeader(slot, CSimReads::HeaderOf(capture));
    fBack.Reads().SetPicture(slot, std::move(capture.fBytes));
}
