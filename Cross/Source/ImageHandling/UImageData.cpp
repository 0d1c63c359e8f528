/*
 * Keeps the working state of one image and runs its lines from the TIFF scanner to an output
 * stream. The current correction and description are plain pointers shared by nearly everything
 * here: they steer the profiles, the TIFF directory, the line loop and the size figures, and most
 * methods return early when one is missing. Settings move in and out of that pair as keyed copies,
 * so a stored setting and the live objects share no state. In Process, lines go from the scanner
 * through a line buffer into a CLineCorrection; the tables and the TIFF directory are prepared by
 * UpdateCorrections and WriteTiffHeader, which Process does not call itself.
 */
#include "UImageData.h"

#include "UCameraPixelCorrection.h"
#include "UCurrentFileServices.h"
#include "UColorManager.h"
#include "UDebugManager.h"
#include "UHistogram.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UKeyCoder.h"
#include "ULineCorrection.h"
#include "ULineHandler.h"
#include "UProgress.h"
#include "UScannerTIFF.h"
#include "USharpenAndBlur.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace {
// The input profile used whenever a correction names none, or one that the colour manager cannot
// verify.
constexpr const char* kWorkingProfile = "Quellmarin RGB";
// Corrections that carry this name are moved to the working profile and have their gamma set to
// 2.0 as well.
constexpr const char* kLegacyProfile = "Morvane Default";
// ApplySetting and MakeImageSetting both put and get under these two keys, so each name has to
// match on both sides of a copy.
constexpr const char* kCorrectionKey = "ImageCorrection";
constexpr const char* kDescriptionKey = "ImageDescription";
}   // namespace

// ---------------------------------------------------------------------------------------------
// CPixelCorrection: the base copies

void CPixelCorrection::CorrectLine(const uint16_t* source, uint16_t* destination, uint32_t width)
{
    // A line corrected in place needs no copy, and memmove tolerates a destination that partly
    // overlaps the source.
    if (destination != source)
        std::memmove(destination, source, size_t(width) * 3 * sizeof(uint16_t));
}

// ---------------------------------------------------------------------------------------------
// CImageBuffer

CImageBuffer::CImageBuffer(uint32_t capacity)
    : fPixels(NewZeroedArray<uint16_t>(size_t(capacity) * 3)), fCapacity(capacity), fReadPosition(fPixels.get()),
      fWritePosition(fPixels.get())
{
    // Turning a null array into an exception means that no constructed buffer lacks storage, so
    // the other methods use fPixels without a check.
    if (!fPixels)
        throw std::bad_alloc();
}

CImageBuffer::~CImageBuffer() = default;

bool CImageBuffer::SetSize(uint32_t width, uint32_t height)
{
    // The product is taken in 64 bits: 65,536 x 65,536 would wrap to 0 in 32 bits and pass the
    // capacity test.
    const uint64_t area = uint64_t(width) * height;
    // An area equal to the capacity is refused too. With the 4,320,000 pixels of the preview
    // buffer, 2400 x 1800 fails and 2400 x 1799 fits.
    if (area >= fCapacity)
        return false;
    fWidth = width;
    fHeight = height;
    fUsed = uint32_t(area);
    // Both positions must return to the start, because an offset left from the former size need
    // not fall on a line boundary of the new one. The old samples stay in place until they are
    // overwritten or cleared.
    ResetRead();
    ResetWrite();
    return true;
}

void CImageBuffer::AppendLine(const uint16_t* line)
{
    const size_t samples = size_t(fWidth) * 3;
    if (size_t(fWritePosition - fPixels.get()) + samples > size_t(fUsed) * 3 || samples == 0)
        return;
    std::memcpy(fWritePosition, line, samples * sizeof(uint16_t));
    fWritePosition += samples;
}

void CImageBuffer::ReadLine(uint16_t* line)
{
    const size_t samples = size_t(fWidth) * 3;
    // The limit is the image size, not the write position, so lines that were never appended are
    // read as whatever the store holds. Past the last line the caller's array is left untouched,
    // with no sign of it to the caller.
    if (size_t(fReadPosition - fPixels.get()) + samples > size_t(fUsed) * 3 || samples == 0)
        return;
    std::memcpy(line, fReadPosition, samples * sizeof(uint16_t));
    fReadPosition += samples;
}

void CImageBuffer::Clear()
{
    // Covers just the area set by SetSize, so it does nothing before the first size is set. The
    // read and write positions stay where they are.
    std::fill(fPixels.get(), fPixels.get() + size_t(fUsed) * 3, uint16_t(0));
}

CRGBPixel CImageBuffer::GetPixel(uint32_t column, uint32_t row) const
{
    if (column >= fWidth || row >= fHeight)
        return CRGBPixel();
    // Pixels lie row by row with three samples each: at width 4, column 2 of row 1 starts at
    // sample (1 x 4 + 2) x 3 = 18.
    return CRGBPixel(fPixels.get() + (size_t(row) * fWidth + column) * 3);
}

CRGBPixel CImageBuffer::GetPixelAt(double x, double y) const
{
    if (fWidth == 0 || fHeight == 0)
        return CRGBPixel();
    // Scaling by size minus one maps 0 to the first pixel and 1 to the last: at width 101, x =
    // 0.25 gives column 25.
    const double column = std::round(double(fWidth - 1) * x), row = std::round(double(fHeight - 1) * y);
    // Written as a negated comparison so that NaN is caught along with negative positions.
    if (!(column >= 0) || !(row >= 0))
        return CRGBPixel();
    // Converting a double beyond the 32-bit range to an integer is undefined, so large values are
    // capped first; GetPixel then answers a zero pixel for positions outside the image.
    return GetPixel(uint32_t(std::min(column, 4294967295.0)), uint32_t(std::min(row, 4294967295.0)));
}

// ---------------------------------------------------------------------------------------------
// CImageData: construction and fields

CImageData::CImageData() : fAlternateBuffer(NewZeroedArray<uint8_t>(kAlternateBytes)), fScanner(std::make_unique<CScannerTIFF>())
{
    for (auto& row : fHistograms)
        for (auto& histogram : row)
            histogram = std::make_unique<CHistogram>();
}

CImageData::CImageData(CColorManager* colorManager, CImageCorrection* correction, CImageDescription* description)
    : CImageData()
{
    fColorManager = colorManager;
    fCorrection = correction;
    // The setter passes the description on to the scanner, which exists by now because the
    // delegated constructor has made it.
    SetImageDescription(description);
}

// The correction, the description and the camera pixel correction are only pointed to, so they are
// not deleted here; the colour manager is deleted only when the hub owns it.
CImageData::~CImageData()
{
    fProgress.reset();
    fScanner.reset();
    for (auto& row : fHistograms)
        for (auto& histogram : row)
            histogram.reset();
    fLoadedSetting.reset();
    fPreviewBuffer.reset();
    if (fOwnsColorManager)
        delete fColorManager;
    fAlternateBuffer.reset();
}

CSharpenAndBlur* CImageData::NewSharpenAndBlur(uint32_t width, const CImageCorrection* correction, int32_t ignored,
                                               double zoom)
{
    // The result is a new object that the caller has to delete. It also receives this hub, so the
    // hub should outlive it.
    return new CSharpenAndBlur(width, correction ? correction : fCorrection, this, ignored, zoom);
}

void CImageData::SetImageDescription(CImageDescription* description)
{
    fDescription = description;
    fScanner->SetDescription(description);
}

void CImageData::SetColorManager(CColorManager* manager, bool owns)
{
    // Passing the same manager again only changes who owns it; deleting it here would leave
    // fColorManager pointing at a dead object.
    if (fOwnsColorManager && fColorManager != manager)
        delete fColorManager;
    fColorManager = manager;
    fOwnsColorManager = owns;
}

void CImageData::SetProgress(CProgress* progress)
{
    // Resetting a unique_ptr to the pointer it already holds would delete the reporter and keep
    // its address.
    if (progress != fProgress.get())
        fProgress.reset(progress);
}

CHistogram* CImageData::GetHistogram(int32_t row, int32_t channel) const
{
    return row >= 0 && row < 2 && channel >= 0 && channel < 3 ? fHistograms[row][channel].get() : nullptr;
}

uint16_t CImageData::GetPreviewSize() const
{
    return fScanner->GetPreviewSize();
}

uint32_t CImageData::GetSpecHeight() const
{
    return fScanner->GetSpecHeight();
}

float CImageData::GetWidthCm() const
{
    return fScanner->GetWidthCm();
}

float CImageData::GetHeightCm() const
{
    return fScanner->GetHeightCm();
}

void CImageData::CreatePreviewBuffer()
{
    // A second call frees the earlier buffer, so pointers obtained from GetPreviewPixels or
    // GetPreviewBuffer before it must not be used afterwards. Until the first call both give null
    // for the main preview.
    fPreviewBuffer = std::make_unique<CImageBuffer>(kPreviewPixels);
    fPreviewPixels = fPreviewBuffer->GetPixels();
}

uint16_t* CImageData::GetPreviewPixels(bool alternate) const
{
    // The alternate buffer is allocated in bytes: its 4,860,000 bytes hold 2,430,000 samples, or
    // 810,000 RGB pixels, far fewer than the main preview.
    return alternate ? reinterpret_cast<uint16_t*>(fAlternateBuffer.get()) : fPreviewPixels;
}

void CImageData::CorrectPixels(const uint16_t* source, uint16_t* destination, uint32_t width)
{
    if (fCameraPixelCorrection)
        fCameraPixelCorrection->CorrectLine(source, destination, width);
    else if (destination != source)
        std::memmove(destination, source, size_t(width) * 3 * sizeof(uint16_t));
}

// ---------------------------------------------------------------------------------------------
// Profiles and key-coded copies

void CImageData::SetInputProfile(CImageCorrection* correction)
{
    CImageCorrection* c = correction ? correction : fCorrection;
    if (!c)
        return;
    const std::string name = c->GetInputProfile().ActualName(false);
    if (name != kWorkingProfile) {
        // An empty or legacy name is replaced without asking the colour manager; any other name is
        // replaced only if a manager is there to reject it.
        bool replace = name.empty() || name == kLegacyProfile;
        if (!replace && fColorManager) {
            // The check gets a copy, since VerifyProfileName may alter the spec it is given and
            // the correction should keep its own.
            CFileSpec probe = c->GetInputProfile();
            replace = fColorManager->VerifyProfileName(CColorManager::eProfileInput, probe) == -1;
        }
        if (replace) {
            c->SetInputProfile(CFileSpec(kWorkingProfile));
            if (name == kLegacyProfile)
                c->SetGamma(2.0f);
        }
    }
    if (!fColorManager)
        return;
    // The working profile remains the input when colour management is off or the correction's
    // profile cannot be verified. The choice affects only the colour manager, not the name stored
    // in the correction.
    std::string input = kWorkingProfile;
    if (c->GetApplyCM()) {
        CFileSpec resolved = c->GetInputProfile();
        if (fColorManager->VerifyProfileName(CColorManager::eProfileInput, resolved) != -1)
            input = resolved.GetPath();
    }
    fColorManager->SetProfileByName(CColorManager::eProfileInput, input);
    fColorManager->SetProfileByName(CColorManager::eProfileRGB, c->GetRGBProfile().GetPath());
    fColorManager->SetProfileByName(CColorManager::eProfileCMYK, c->GetCMYKProfile().GetPath());
    fColorManager->SetProfileByName(CColorManager::eProfileGray, c->GetGrayProfile().GetPath());
    fColorManager->SetConvert(c->GetConvert());
}

void CImageData::ApplySetting(const CImageSetting& setting)
{
    // Everything is checked up front so that the current correction and description are replaced
    // together or not at all.
    if (!gStreamFactory || !setting.GetImageCorrection() || !setting.GetImageDescription() || !fCorrection ||
        !fDescription)
        return;
    const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    if (!coder)
        return;
    coder->PutObject(kCorrectionKey, *setting.GetImageCorrection());
    coder->PutObject(kDescriptionKey, *setting.GetImageDescription());
    coder->GetObject(kCorrectionKey, *fCorrection);
    coder->GetObject(kDescriptionKey, *fDescription);
    // Has to follow the copy, because it checks the profile names that have just arrived and hands
    // them to the colour manager.
    SetInputProfile(nullptr);
}

CImageSetting* CImageData::MakeImageSetting(CImageSetting* setting, const CImageCorrection* correction,
                                            const CImageDescription* description)
{
    if (!setting)
        setting = new CImageSetting();
    // Objects already in the setting are filled in place; new ones are made only where it has
    // none.
    CImageCorrection* copy = setting->GetImageCorrection() ? setting->GetImageCorrection() : new CImageCorrection();
    CImageDescription* copyDescription =
        setting->GetImageDescription() ? setting->GetImageDescription() : new CImageDescription();
    const CImageCorrection* sourceCorrection = correction ? correction : fCorrection;
    const CImageDescription* sourceDescription = description ? description : fDescription;
    // If the keyed copy is skipped or fails, the setting is still returned, so a non-null result
    // does not prove that the values were copied.
    if (gStreamFactory && sourceCorrection && sourceDescription) {
        try {
            const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
            const std::unique_ptr<CStream> stream(gStreamFactory->NewMemoryStream(0));
            if (coder && stream) {
                coder->PutObject(kCorrectionKey, *sourceCorrection);
                coder->PutObject(kDescriptionKey, *sourceDescription);
                coder->WriteToStream(*stream, false);
                // The stream starts empty, so the position after writing is the length of the
                // keyed data; the reader needs that length and a stream set back to the start.
                const uint32_t size = stream->GetPosition();
                stream->SetPosition(0);
                const std::unique_ptr<CKeyCoder> reader(gStreamFactory->NewKeyCoder(stream.get(), size));
                // Both keys are tested before either object is read, so a missing one cannot leave
                // a new correction beside an old description.
                if (reader && reader->HasKey(kCorrectionKey) && reader->HasKey(kDescriptionKey)) {
                    reader->GetObject(kCorrectionKey, *copy);
                    reader->GetObject(kDescriptionKey, *copyDescription);
                } else {
                    DebugMessage("CImageData::MakeImageSetting - the keyed copy could not be read back");
                }
            }
        } catch (const std::exception& error) {
            DebugMessage("CImageData::MakeImageSetting - the keyed copy failed: %s", error.what());
        }
    }
    if (fColorManager) {
        const auto resolve = [&](int32_t kind, const CFileSpec& spec) {
            CFileSpec resolved = spec;
            // A profile that cannot be verified keeps its original spec, so its name is not lost
            // from the setting.
            return fColorManager->VerifyProfileName(kind, resolved) != -1 ? resolved : spec;
        };
        copy->SetInputProfile(resolve(CColorManager::eProfileInput, copy->GetInputProfile()));
        copy->SetRGBProfile(resolve(CColorManager::eProfileRGB, copy->GetRGBProfile()));
        copy->SetCMYKProfile(resolve(CColorManager::eProfileCMYK, copy->GetCMYKProfile()));
        copy->SetGrayProfile(resolve(CColorManager::eProfileGray, copy->GetGrayProfile()));
    }
    setting->SetImageCorrection(copy);
    setting->SetImageDescription(copyDescription);
    return setting;
}

// ---------------------------------------------------------------------------------------------
// The line path

void CImageData::UpdateCorrections()
{
    if (!fCorrection)
        return;
    fCorrection->UpdateGrayBalance();
    fCorrection->BuildChannelLUTs();
    fCorrection->UpdateColorCorrectionSums();
    if (!fCameraPixelCorrection)
        return;
    if (!fUseCameraPixelCorrection) {
        // Returning here leaves the temperature, gain, mode and curve of the last enabled run in
        // the object; they are set afresh before it is enabled again.
        fCameraPixelCorrection->SetEnabled(false);
        return;
    }
    // With EV switched off, highlight recovery is off as well and the gain is a neutral 1.0,
    // whatever values the correction stores.
    const bool applyEV = fCorrection->GetApplyEV();
    fCameraPixelCorrection->SetColorTemperature(
        fCorrection->GetColorTemperature(), applyEV && fCorrection->GetHighlightRecovery() > 0, fCorrection->GetTint());
    fCameraPixelCorrection->SetExposureGain(applyEV ? fCorrection->GetEV() : 1.0);
    fCameraPixelCorrection->SetColorMode(fCorrection->GetApplyCM() ? fCorrection->GetColorModel() : 0);
    int32_t filmCurve = fCorrection->GetFilmCurve();
    // Curve 4 stands for the capture flow's own choice, or 2 when no flow is bound; other values
    // pass through, so 1 stays 1.
    if (filmCurve == 4)
        filmCurve = fCaptureFlow ? fCaptureFlow->GetCaptureFilmCurve() : 2;
    fCameraPixelCorrection->SetFilmCurve(filmCurve);
    fCameraPixelCorrection->SetEnabled(true);
}

void CImageData::FitDescriptionToSource()
{
    if (!fDescription)
        return;
    fDescription->SetCropLeft(0);
    fDescription->SetCropTop(0);
    // The crop is in centimetres measured from the top left corner, so the right and bottom edges
    // equal the scanner's width and height.
    fDescription->SetCropRight(fScanner->GetWidthCm());
    fDescription->SetCropBottom(fScanner->GetHeightCm());
}

bool CImageData::WriteTiffHeader(CStream& stream)
{
    if (!fCorrection || !fDescription)
        return false;
    const int32_t mode = fCorrection->GetMode();
    CImageFileDirectory directory(&stream, false, false);
    if (fCorrection->GetEmbedProfile() && fColorManager) {
        // A size of zero means there is no profile to embed, and the directory is written without
        // the tag.
        if (const uint32_t size = fColorManager->GetEmbeddedProfileSize(mode)) {
            if (CStream* data = directory.CreateTagData(34675, size, eTiffUndefined)) {
                // The tag's length is fixed before the profile is written, so any other byte count
                // would make the directory disagree with its data; the header is given up instead.
                if (fColorManager->WriteEmbeddedProfile(*data, mode) != size) {
                    DebugMessage("CImageData::WriteTiffHeader - the profile of mode %d did not give its %u bytes",
                                 int(mode), size);
                    return false;
                }
            }
        }
    }
    // An output PPI of 0 means none was chosen, and the effective resolution is recorded instead.
    const int32_t resolution =
        fDescription->GetOutputPPI() != 0 ? fDescription->GetOutputPPI() : fDescription->GetEffectiveResolution();
    return directory.SetImageFormat(uint32_t(fDescription->GetOutputHeight()), uint32_t(fDescription->GetOutputWidth()),
                                    mode, resolution, 2, 0, 0, 0);
}

int16_t CImageData::Process(CStream* stream, const char* text)
{
    if (!fDescription || !fCorrection)
        return CScannerTIFF::kNoImage;
    CProgress* progress = GetProgress();
    // A width of at least 1 keeps the line buffer and the correction from being built for zero or
    // negative pixels.
    const uint32_t width = uint32_t(std::max(fDescription->GetOutputWidth(), 1));
    auto buffer = std::make_unique<CLineBuffer>(width, 1000000);
    if (text && progress)
        progress->Start(0, "P", false, false);
    int16_t result = fScanner->Start(fDescription, false, progress, nullptr, 0);
    auto correction = std::make_unique<CLineCorrection>(width, this, stream, fCameraPixelCorrection, 0);
    correction->SetMirrorAllowed(false);
    // A cancel and an unusable line buffer share result 1, but only if the scanner started; its
    // own start code takes precedence.
    if (result == 0 && ((progress && progress->IsCancelled()) || !buffer->IsValid()))
        result = 1;
    // A CMYK image is only ever written converted: without a CMYK colour world the handler
    // would have nothing to write.
    if (result == 0 && fCorrection->GetMode() == 4 && stream) {
        const CLineHandler* handler = correction->GetLineHandler();
        if (!handler || !handler->HasColorWorld()) {
            DebugMessage("CImageData::Process - no CMYK colour world for \"%s\"; nothing is written",
                         fCorrection->GetCMYKProfile().GetPath().c_str());
            result = kNoConversion;
        }
    }
    if (result != 0) {
        // The progress begun before the scanner started has to be ended on this path too.
        if (progress && text)
            progress->Stop();
    } else {
        if (text && progress)
            progress->Start(int32_t(fScanner->GetOutputHeight()), text, false, false);
        // The lower bound of 1 keeps the progress fraction below from dividing by zero.
        const double outputHeight = std::max(fDescription->GetOutputHeight(), 1);
        uint32_t read = 0, corrected = 0;
        bool ended = false;
        int16_t sourceResult = 0;
        for (;;) {
            // A line is read only when the buffer is empty, and it is popped in the same pass, so
            // no more than one line waits here at a time.
            if (buffer->IsEmpty() && !ended) {
                // The source fills the buffer's free slot itself: a line is not copied on its way.
                uint32_t position = 0;
                const int16_t status = fScanner->ReadLine(buffer->GetPushSlot(), position);
                if (status == 0) {
                    buffer->CommitPush();
                    if (++read % 16 == 0 && progress && progress->IsCancelled()) {
                        result = 1;
                        break;
                    }
                } else {
                    // The status is kept rather than acted on, so the ending is handled in one
                    // place, once the buffer is empty.
                    ended = true;
                    sourceResult = status;
                }
            }
            if (!buffer->IsEmpty()) {
                // -1: the filter still fills its window; anything else but 0 is a failed write.
                if (const int16_t handled = correction->CorrectLine(buffer->Pop()); handled != 0 && handled != -1) {
                    DebugMessage("CImageData::Process - a line could not be written (error %d)", int(handled));
                    result = kWriteFailed;
                    break;
                }
                // Counts lines handed to the correction, including those the filter is still
                // holding, so it can run ahead of the lines written. At an output height of 400,
                // the tenth line reports 0.025.
                ++corrected;
                if (corrected % 10 == 0 && progress)
                    progress->SetFraction(double(corrected) / outputHeight);
                if (corrected % 4 == 0 && progress && progress->IsCancelled()) {
                    result = 1;
                    break;
                }
            } else if (ended) {
                // A source cut short is no finished image: its handler is not finished either.
                if (sourceResult == CScannerTIFF::kReadFailed) {
                    result = kSourceFailed;
                    break;
                }
                // The filter holds back lines while its window fills, so without this flush the
                // last rows of the image would be missing.
                if (const int16_t flushed = correction->Flush(); flushed != 0 && flushed != -1) {
                    DebugMessage("CImageData::Process - the last lines could not be written (error %d)", int(flushed));
                    result = kWriteFailed;
                } else {
                    result = sourceResult;
                }
                break;
            }
        }
        if (text && progress)
            progress->Stop();
    }
    // The scanner is stopped after a cancel (1), a failed write (-4) or the other errors, but not
    // after a normal end (-1).
    if (result > 0 || result < -1)
        fScanner->Stop();
    return result;
}

uint64_t CImageData::GetOutputByteCount(double sourceWidth, double sourceHeight) const
{
    if (!fDescription || !fCorrection)
        return 0;
    const double bytes = fDescription->GetOutputByteCount(fCorrection->GetMode(), sourceWidth, sourceHeight);
    // The cap stays below 2 to the power of 64, about 1.845e19, beyond which the conversion is
    // undefined. Zero, negative and NaN sizes all give 0.
    return bytes > 0 ? uint64_t(std::min(bytes, 1.8e19)) : 0;
}

uint32_t CImageData::GetBitsPerPixel() const
{
    // Indexed by the correction's mode: mode 4, the CMYK one, gives 32 bits, four channels of 8. A
    // missing correction counts as mode -1 and, like any mode outside the table, gives 0.
    static constexpr uint32_t kBits[] = {24, 48, 8, 1, 32, 16};
    const int32_t mode = fCorrection ? fCorrection->GetMode() : -1;
    return mode >= 0 && mode < int32_t(std::size(kBits)) ? kBits[mode] : 0;
}
