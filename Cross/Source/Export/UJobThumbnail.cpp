/*
 * Makes the thumbnail of an export job in one pass: find a preview, turn it, crop it, shrink it by
 * a whole factor and hand it to the job. TakePicture brings the different preview sources into one
 * sPicture of packed 8-bit RGB, so the later steps need not know where the pixels came from.
 * Whether the crop is already in the picture travels along in fCropped. A step that fails ends the
 * work with false before SetThumbnail is reached.
 */
#include "UJobThumbnail.h"

#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URotateImage.h"
#include "UTask.h"
#include "UTaskContext.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// Below this angle (degrees) the thumbnail is not turned.
constexpr double kSmallestTurn = 0.01;
// A preview is a few megabytes; more than this is not a preview.
constexpr uint64_t kMaxPreviewBytes = uint64_t(1) << 30;

struct sPicture {
    std::vector<uint8_t> fPixels;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    bool fCropped = false;
};

bool Allocate(sPicture& picture, int32_t width, int32_t height)
{
    // The product is taken in 64 bits, so large sides cannot wrap round to a value below the
    // limit. A refused size leaves the picture as it was.
    if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) * 3 > kMaxPreviewBytes)
        return false;
    picture.fPixels.assign(size_t(width) * size_t(height) * 3, 0);
    picture.fWidth = width;
    picture.fHeight = height;
    return true;
}

// 16-bit preview samples (14 bits used) as 8-bit RGB.
bool FromPreviewSamples(const uint16_t* samples, int32_t width, int32_t height, sPicture& picture)
{
    if (!samples || !Allocate(picture, width, height))
        return false;
    return CRawImageFileData::RotatePixels(picture.fPixels.data(), samples, width, height, 42, 0);
}

bool ReadDocumentPreview(CRawImageFile& document, bool foreign, const std::function<bool()>& openForeign,
                         sPicture& picture)
{
    if (foreign) {
        int32_t width = 0, height = 0;
        // Foreign previews come as 16-bit samples in a buffer owned here, which is freed once they
        // are converted.
        std::unique_ptr<uint16_t[]> samples(document.CorrectedPreviewImage(nullptr, nullptr, width, height));
        if (!samples && openForeign && openForeign())
            samples.reset(document.CorrectedPreviewImage(nullptr, nullptr, width, height));
        return samples && FromPreviewSamples(samples.get(), width, height, picture);
    }
    if (!document.ContainsRawData())
        return false;
    int32_t width = 0, height = 0;
    // The first call, without a buffer, yields the size to allocate; the second must report the
    // same size, or the pixels would not match the buffer's layout.
    if (document.ReadPreview(nullptr, width, height) != 0 || !Allocate(picture, width, height))
        return false;
    int32_t readWidth = 0, readHeight = 0;
    return document.ReadPreview(picture.fPixels.data(), readWidth, readHeight) == 0 && readWidth == width
        && readHeight == height;
}

bool TakePicture(CTaskContextSaveFromKv& context, CRawImageFile* document, const std::function<bool()>& openForeign,
                 sPicture& picture)
{
    if (!context.fPreview.empty()) {
        // Negative sides count as 0 here and are then refused by Allocate. A preview with too few
        // samples ends the attempt; the document is not tried instead.
        if (uint64_t(context.fPreview.size()) < uint64_t(std::max(context.fPreviewWidth, 0))
                                                    * uint64_t(std::max(context.fPreviewHeight, 0)) * 3)
            return false;
        picture.fCropped = context.fPreviewCropped;
        return FromPreviewSamples(context.fPreview.data(), context.fPreviewWidth, context.fPreviewHeight, picture);
    }
    // Keeps a document opened here alive until its preview is read, since `document` then points
    // to it.
    std::unique_ptr<CRawImageFile> opened;
    if (!document) {
        if (context.fSources.empty())
            return false;
        opened = std::make_unique<CRawImageFile>(context.fSources.front(), false, kRawDocumentFile);
        document = opened.get();
    }
    picture.fCropped = document->IsUserCropSet() && document->GetKind() != kRawDocumentFile;
    return ReadDocumentPreview(*document, context.fForeignSource || document->IsForeignImage(), openForeign,
                               picture);
}

}   // namespace

int32_t JobThumbnailReduction(int32_t width, int32_t height)
{
    // For 1000 the factor is 1000 / 101 + 1 = 10, which gives 100; for 1010 it is 11, which gives
    // 91, as 10 would leave 101.
    const int32_t longest = std::max(width, height);
    if (longest <= kJobThumbnailSide)
        return 1;
    // n fits a side s when s / n <= 100, that is when n > s / 101.
    return std::max(2, longest / (kJobThumbnailSide + 1) + 1);
}

bool MakeJobThumbnail(CTask& job, CRawImageFile* document, const std::function<bool()>& openForeign)
{
    auto* context = dynamic_cast<CTaskContextSaveFromKv*>(job.GetContext());
    if (!context)
        return false;
    sPicture picture;
    if (!TakePicture(*context, document, openForeign, picture))
        return false;

    double rotation = 0;
    tRelativeCrop crop = FullRelativeCrop();
    if (!context->fSettings.empty() && context->fSettings.front())
        if (const CImageDescription* description = context->fSettings.front()->GetImageDescription()) {
            rotation = description->GetRotation();
            crop = description->GetRelativeCrop();
        }
    // Cropping a second time would cut into the picture, so the full crop replaces the setting's;
    // the rotation still applies.
    if (picture.fCropped)
        crop = FullRelativeCrop();
    tRelativeCrop validated;
    ValidateRelativeCrop(picture.fWidth, picture.fHeight, crop, &validated, rotation);

    // After a turn the pixels belong to `rotated`, which must live until the reduction has read
    // them.
    uint8_t* pixels = picture.fPixels.data();
    int32_t width = picture.fWidth, height = picture.fHeight;
    std::unique_ptr<uint8_t[]> rotated;
    if (std::fabs(rotation) > kSmallestTurn) {
        rotated = RotateRGB8Image(pixels, width, height, rotation, width, height);
        if (!rotated)
            return false;
        pixels = rotated.get();
    }
    if (!IsDebugKeySet("debugRotation"))
        CropRGB8ToRect(pixels, width, height, validated, width, height);
    if (width <= 0 || height <= 0)
        return false;

    const int32_t factor = JobThumbnailReduction(width, height);
    // A 5000 x 30 strip gets factor 50, which leaves 100 x 0 and so no thumbnail.
    const int32_t thumbWidth = width / factor, thumbHeight = height / factor;
    if (thumbWidth <= 0 || thumbHeight <= 0)
        return false;   // a strip too thin to keep a pixel at this reduction
    std::vector<uint8_t> thumbnail(size_t(thumbWidth) * size_t(thumbHeight) * 3);
    ReduceRGB8Image(pixels, thumbnail.data(), 3, width, height, factor);
    job.SetThumbnail(uint16_t(thumbWidth), uint16_t(thumbHeight), thumbnail.data());
    return true;
}
