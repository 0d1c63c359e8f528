#include "ULineHandler.h"

#include "UColorManager.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UResize.h"
#include "UStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// The base: raw 16-bit RGB

CLineHandler::CLineHandler() = default;

CLineHandler::~CLineHandler()
{
    fNext.reset();
    fColorWorld.reset();
}

void CLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    fImageData = imageData;
    fStream = stream;
    fWidth = width;
}

void CLineHandler::SetNext(CLineHandler* next)
{
    fNext.reset(next);
}

void CLineHandler::Finish()
{
    if (fNext)
        fNext->Finish();
}

bool CLineHandler::HasColorWorld() const
{
    return fColorWorld && fColorWorld->IsValid();
}

CColorManager* CLineHandler::ColorManager() const
{
    return fImageData ? fImageData->GetColorManager() : nullptr;
}

const CImageCorrection* CLineHandler::Correction() const
{
    return fImageData ? fImageData->GetImageCorrection() : nullptr;
}

bool CLineHandler::ConvertSet() const
{
    const CImageCorrection* correction = Correction();
    return correction && correction->GetConvert();
}

void CLineHandler::MakeColorWorld(int32_t kind)
{
    const CImageCorrection* correction = Correction();
    if (!correction)
        return;
    const CFileSpec input = correction->GetApplyCM() ? correction->GetInputProfile() : CFileSpec(kWorkingProfileNames[1]);
    const CFileSpec& output = kind == CColorManager::eProfileCMYK ? correction->GetCMYKProfile() : correction->GetRGBProfile();
    fColorWorld = std::make_unique<CColorWorld>(input, CColorManager::eProfileInput, output, kind);
}

void CLineHandler::Shift(uint16_t* line) const
{
    for (size_t k = 0; k < size_t(fWidth) * 3; ++k)
        line[k] = uint16_t(line[k] << 2);
}

int16_t CLineHandler::Write(const void* bytes, size_t count) const
{
    return fStream ? fStream->WriteBytes(bytes, int32_t(count)) : int16_t(0);
}

int16_t CLineHandler::HandleLine(uint16_t* line)
{
    const int16_t result = Write(line, size_t(fWidth) * 6);
    if (fNext)
        return fNext->HandleLine(line);
    return result;
}

// ---------------------------------------------------------------------------------------------
// RGB

CRGBLineHandler::~CRGBLineHandler() = default;

void CRGBLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    fBuffer.assign(size_t(width) * 3, 0);
    if (ConvertSet())
        MakeColorWorld(CColorManager::eProfileRGB);
}

int16_t CRGBLineHandler::HandleLine(uint16_t* line)
{
    Shift(line);
    CColorManager* manager = ColorManager();
    if (ConvertSet() && fColorWorld && manager)
        manager->ConvertRGB16(*fColorWorld, line, int32_t(fWidth));
    for (size_t k = 0; k < fBuffer.size(); ++k)
        fBuffer[k] = uint8_t(line[k] >> 8);
    return Write(fBuffer.data(), fBuffer.size());
}

CRGB16LineHandler::~CRGB16LineHandler() = default;

void CRGB16LineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    fBuffer.assign(size_t(width) * 3, 0);
    if (ConvertSet())
        MakeColorWorld(CColorManager::eProfileRGB);
}

int16_t CRGB16LineHandler::HandleLine(uint16_t* line)
{
    if (fConvert) {
        Shift(line);
        CColorManager* manager = ColorManager();
        if (ConvertSet() && fColorWorld && manager)
            manager->ConvertRGB16(*fColorWorld, line, int32_t(fWidth));
    } else if (fShift) {
        Shift(line);
    }
    if (fStream) {
        // The stream orders the copy's bytes; the caller's line keeps native order.
        std::copy(line, line + fBuffer.size(), fBuffer.begin());
        fStream->WriteUInt16Array(fBuffer.data(), uint32_t(fBuffer.size()));
    }
    if (fNext)
        return fNext->HandleLine(line);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Grey

namespace {

// Shifted line to grey values in the grey profile, in place (the first width samples).
void ToGray(CColorManager* manager, uint16_t* line, uint32_t width)
{
    if (!manager)
        return;
    manager->RgbToGray16(line, line, int32_t(width));
    manager->ConvertToGrayProfile16(line, int32_t(width));
}

}   // namespace

CGrayLineHandler::~CGrayLineHandler() = default;

void CGrayLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    fBuffer.assign(width, 0);
}

int16_t CGrayLineHandler::HandleLine(uint16_t* line)
{
    Shift(line);
    ToGray(ColorManager(), line, fWidth);
    for (size_t x = 0; x < fBuffer.size(); ++x)
        fBuffer[x] = uint8_t(line[x] >> 8);
    return Write(fBuffer.data(), fBuffer.size());
}

CGray16LineHandler::~CGray16LineHandler() = default;

void CGray16LineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    fBuffer.assign(width, 0);
}

int16_t CGray16LineHandler::HandleLine(uint16_t* line)
{
    Shift(line);
    ToGray(ColorManager(), line, fWidth);
    std::copy(line, line + fBuffer.size(), fBuffer.begin());
    if (fStream)
        fStream->WriteUInt16Array(fBuffer.data(), uint32_t(fBuffer.size()));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Line art and CMYK

CLineArtLineHandler::~CLineArtLineHandler() = default;

void CLineArtLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width, uint16_t threshold)
{
    Init(imageData, stream, width);
    fThreshold = threshold;
}

void CLineArtLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    fBits.assign(width / 8 + 1, 0);
}

int16_t CLineArtLineHandler::HandleLine(uint16_t* line)
{
    CColorManager* manager = ColorManager();
    if (!manager)
        return 0;
    manager->RgbToLineArt(line, fBits.data(), int32_t(fWidth), fThreshold);
    return Write(fBits.data(), (size_t(fWidth) + 7) / 8);
}

CCMYKLineHandler::~CCMYKLineHandler() = default;

void CCMYKLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    // Set before the first line, so a line the colour manager cannot convert writes defined bytes.
    fBuffer.assign(size_t(width) * 4, 0);
    // The conversion into the CMYK profile is the point of this mode: it does not wait for the
    // correction's Convert flag.
    if (imageData)
        MakeColorWorld(CColorManager::eProfileCMYK);
}

int16_t CCMYKLineHandler::HandleLine(uint16_t* line)
{
    Shift(line);
    CColorManager* manager = ColorManager();
    if (fColorWorld && manager)
        manager->ConvertRGB16ToCMYK8(*fColorWorld, line, fBuffer.data(), int32_t(fWidth));
    return Write(fBuffer.data(), fBuffer.size());
}

// ---------------------------------------------------------------------------------------------
// Thumbnail, resize and the sharpness report

CLineHandlerThumbnail::CLineHandlerThumbnail(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t maximumSide,
                                             uint8_t* destination)
    : fDestination(destination), fSourceWidth(uint16_t(sourceWidth)), fSourceHeight(uint16_t(sourceHeight))
{
    const uint32_t side = std::max(maximumSide, 1u);
    const uint32_t factor = (std::max(sourceWidth, sourceHeight) - 1) / side + 1;
    fThumbWidth = uint16_t(sourceWidth / factor);
    fThumbHeight = uint16_t(sourceHeight / factor);
    fWidth = sourceWidth;
    if (fThumbWidth > 0 && fThumbHeight > 0)
        fDownsizer = std::make_unique<CResizeIntegralDown>(sourceWidth, sourceHeight, fThumbWidth, fThumbHeight);
    fLine.assign(size_t(fThumbWidth) * 3, 0);
}

CLineHandlerThumbnail::~CLineHandlerThumbnail() = default;

int16_t CLineHandlerThumbnail::HandleLine(uint16_t* line)
{
    if (fNext)
        fNext->HandleLine(line);
    if (!fDownsizer || !fDestination)
        return 0;
    bool consumed = false, produced = false;
    fDownsizer->ResizeLine(line, fLine.data(), consumed, produced);
    if (produced && fWritten + fLine.size() <= size_t(fThumbWidth) * fThumbHeight * 3) {
        for (const uint16_t sample : fLine)
            fDestination[fWritten++] = uint8_t(std::min(sample / 64, 255));
    }
    return 0;
}

CLineHandlerResize::CLineHandlerResize(CStream* stream, uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth,
                                       uint32_t outputHeight)
    : fInputWidth(inputWidth), fInputHeight(inputHeight), fOutputWidth(outputWidth), fOutputHeight(outputHeight),
      fResize(std::make_unique<CResize>(inputWidth, inputHeight, outputWidth, outputHeight, false)),
      fOutput(size_t(outputWidth) * 3, 0)
{
    fStream = stream;
    fWidth = inputWidth;
}

CLineHandlerResize::~CLineHandlerResize() = default;

int16_t CLineHandlerResize::HandleLine(uint16_t* line)
{
    bool consumed = false, produced = false;
    fResize->ResizeLine(line, fOutput.data(), consumed, produced);
    if (produced) {
        if (fStream)
            fStream->WriteUInt16Array(fOutput.data(), uint32_t(fOutput.size()));
        if (fNext)
            fNext->HandleLine(fOutput.data());
    }
    return 0;
}

CSharpDebugLineHandler::~CSharpDebugLineHandler() = default;

int16_t CSharpDebugLineHandler::HandleLine(uint16_t* line)
{
    const bool report = fLineCount % 100 == 0;
    ++fLineCount;
    if (!report || !fStream)
        return 0;
    const uint32_t segment = fWidth / 6;
    for (uint32_t s = 0; s < 6; ++s) {
        int32_t sum = 0;
        for (uint32_t x = s * segment; x + 1 < (s + 1) * segment; ++x) {
            const int32_t difference = (int32_t(line[3 * x + 1]) - int32_t(line[3 * (x + 1) + 1])) / 20;
            sum += difference * difference;
        }
        char text[16];
        std::snprintf(text, sizeof text, "%d", int(sum));
        fStream->WriteCString(text);
        const uint8_t separator = s < 5 ? 9 : 13;
        fStream->WriteBytes(&separator, 1);
    }
    return 0;
}
