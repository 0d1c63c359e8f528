#pragma once
// A written capture developed whole at the neutral setting, to be measured against the scene
// (shared by the multi-shot tests and the tethered tool).
#include "MemoryFileStream.h"
#include "ScopedDebugKey.h"
#include "UCameraImage.h"
#include "UProcessParams.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// A developed picture: red, green and blue, row by row.
struct sDevelopedPicture {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<uint16_t> fSamples;
    bool fDeveloped = false;
    double At(int32_t x, int32_t y, int32_t c) const
    {
        x = std::clamp(x, 0, fWidth - 1);
        y = std::clamp(y, 0, fHeight - 1);
        return fSamples[(size_t(y) * size_t(fWidth) + size_t(x)) * 3 + size_t(c)];
    }
    // Enlarged twice by cubic convolution (a = -0.5): the value at (x + h / 2, y + v / 2).
    double Enlarged(int32_t x, int32_t y, bool halfX, bool halfY, int32_t c) const
    {
        static const double kHalf[4] = {-1.0 / 16, 9.0 / 16, 9.0 / 16, -1.0 / 16};
        double sum = 0;
        for (int32_t j = 0; j < (halfY ? 4 : 1); ++j)
            for (int32_t i = 0; i < (halfX ? 4 : 1); ++i)
                sum += (halfX ? kHalf[i] : 1.0) * (halfY ? kHalf[j] : 1.0) *
                       At(x + (halfX ? i - 1 : 0), y + (halfY ? j - 1 : 0), c);
        return std::clamp(sum, 0.0, 65535.0);
    }
};

// Develops the whole document at the neutral setting: the samples as they are (unit white
// balance, linear, no noise filter, colour conversion or sharpening) times `exposure`, so the
// scene is the measure.
inline sDevelopedPicture DevelopAtNeutral(const std::string& path, double exposure)
{
    CScopedDebugKey noColor("noCC"), noNoise("noNr"), noMicro("NoMicroProcess"), oneStrip("NoSmp");
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    sDevelopedPicture picture;
    document.GetImageSize(picture.fWidth, picture.fHeight);
    sProcessParams job;
    job.fWhiteGains = Matrix3x1(1, 1, 1);
    job.fExposure = exposure;
    job.fFilmCurve = 1;
    job.fIsoGain = document.GetIsoGain();
    job.fAnalogGain = document.GetAnalogGain();
    job.fIntegrationMs = document.GetIntegrationSeconds() * 1000.0;
    CTaskManagerMac manager;
    CCameraImage image;
    image.SetTaskManager(&manager);
    CMemoryFileStream out(false);
    picture.fDeveloped = image.ProcessImage(&out, &document, nullptr, job, nullptr, true);
    const std::vector<uint8_t>& bytes = out.Bytes();
    picture.fSamples.resize(bytes.size() / 2);
    for (size_t i = 0; i < picture.fSamples.size(); ++i)
        picture.fSamples[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return picture;
}
