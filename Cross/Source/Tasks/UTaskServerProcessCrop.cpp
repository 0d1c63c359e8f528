/*
 * Renders one rectangle of a raw file into 16-bit RGB and delivers it to the capture flow. RunTask
 * works on the server's thread: it develops the pixels, mirrors them, turns them back, corrects
 * them and leaves them in the job's context. Each step runs only if the ones before it succeeded.
 * FinishTask later hands the context's pixels and result to the flow on the main thread and then
 * frees them.
 */
#include "UTaskServerProcessCrop.h"

#include "UCameraImage.h"
#include "UCaptureFlow.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "ULineCorrection.h"
#include "ULineHandler.h"
#include "UProcessParams.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "URotateRect.h"
#include "UStream.h"
#include "UTaskContext.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// Angles up to this many degrees are developed unrotated.
constexpr double kLeastFineRotation = 0.01;
// A tile larger than this many samples is refused as out of memory rather than tried.
constexpr int64_t kMaxTileSamples = int64_t(1) << 32;

// Halves go away from zero: 2.5 becomes 3 and -0.5 becomes -1.
int32_t RoundHalfAway(double value)
{
    return int32_t(std::round(value));
}

// An angle that is NaN or infinite counts as no rotation, and so does exactly 0.01.
bool Rotates(double degrees)
{
    return std::isfinite(degrees) && std::fabs(degrees) > kLeastFineRotation;
}

// Swaps pixel j with pixel width - 1 - j of every row, the three samples together.
void MirrorRows(uint16_t* pixels, int32_t width, int32_t height)
{
    if (width <= 1)
        return;
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = pixels + int64_t(y) * width * 3;
        // Stopping at half the width swaps each pair once and leaves the middle pixel of an odd
        // row in place: with width 5, pixels 0 and 4 and then 1 and 3 change places.
        for (int32_t j = 0; j < width / 2; ++j)
            std::swap_ranges(row + int64_t(j) * 3, row + int64_t(j) * 3 + 3, row + int64_t(width - 1 - j) * 3);
    }
}

// Turns the developed bounding rectangle back by the angle and leaves its centred w x h pixels
// packed at the start of `developed`, which is at least that large. False when the turn could not
// be made or would not hold the requested size.
bool RotateAndCutBack(std::vector<uint16_t>& developed, int32_t width, int32_t height, double degrees, int32_t w,
                      int32_t h)
{
    int32_t turnedWidth = 0, turnedHeight = 0;
    std::unique_ptr<uint16_t[]> turned =
        RotateRect(developed.data(), width, height, turnedWidth, turnedHeight, degrees);
    if (!turned) {
        DebugLog("CTaskServerProcessCrop::RunTask - Out of memory");
        return false;
    }
    // Half of the surplus is cut from each side. With 105 turned rows and 100 wanted, 2.5 rounds
    // to 3, and rows 3 to 102 are kept. One row too few gives -0.5, which rounds to -1 and is
    // refused below.
    const int32_t top = RoundHalfAway((turnedHeight - h) * 0.5);
    const int32_t left = RoundHalfAway((turnedWidth - w) * 0.5);
    // The last condition protects the destination: the cut tile is written over the start of the
    // developed buffer, which must therefore hold w * h * 3 samples.
    if (top < 0 || left < 0 || int64_t(top) + h > turnedHeight || int64_t(left) + w > turnedWidth ||
        int64_t(w) * h * 3 > int64_t(developed.size())) {
        DebugMessage("CTaskServerProcessCrop::RunTask - a turned tile of %d x %d holds no %d x %d", turnedWidth,
                     turnedHeight, w, h);
        return false;
    }
    // The first buffer takes the result, so that no third one is made.
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(developed.data() + int64_t(y) * w * 3, turned.get() + (int64_t(top + y) * turnedWidth + left) * 3,
                    size_t(w) * 3 * sizeof(uint16_t));
    // Drops what is left of the larger bounding rectangle, so the vector's size matches the
    // requested tile.
    developed.resize(size_t(w) * h * 3);
    return true;
}

}   // namespace

CTaskServerProcessCrop::CTaskServerProcessCrop(CCaptureFlow* captureFlow, uint16_t* workBuffer)
    : CTaskServer(kServerKindProcessCrop, kThreadName), fCaptureFlow(captureFlow), fWorkBuffer(workBuffer)
{
}

CTaskServerProcessCrop::~CTaskServerProcessCrop()
{
    // The thread must stop while this object is still whole, because RunTask uses its members.
    StopThread();
}

void CTaskServerProcessCrop::RunTask()
{
    CProgressBackground progress(this);
    auto* context = GetCurrentJob() ? dynamic_cast<CTaskContextProcessCrop*>(GetCurrentJob()->GetContext()) : nullptr;
    if (!context) {
        FinishJob(kErrFailed);
        return;
    }
    int32_t result = 0;
    try {
        const CFileSpec file = context->fFile;
        // Work on a copy: the rectangle may be widened below, while the context's own record keeps
        // the requested one, which FinishTask reports to the flow.
        sProcessParams params(context->fParams);
        const CXRect requested = params.fRect;
        const int32_t w = requested.fRight - requested.fLeft, h = requested.fBottom - requested.fTop;
        const double angle = params.fMicro.fFineRotation;
        const bool rotate = Rotates(angle);
        if (rotate) {
            // Turning back leaves empty corners unless more than the request is developed. At 45
            // degrees, a request of 100 x 100 needs a bounding rectangle of about 141 x 141.
            CTemplateRect<double> rect(requested.fLeft, requested.fTop, requested.fRight, requested.fBottom);
            const CTemplateRect<double> bounds = RotatedBoundingRect(rect, angle);
            params.fRect = CXRect(RoundHalfAway(bounds.fLeft), RoundHalfAway(bounds.fTop), RoundHalfAway(bounds.fRight),
                                  RoundHalfAway(bounds.fBottom));
        }
        const int32_t width = params.fRect.fRight - params.fRect.fLeft;
        const int32_t height = params.fRect.fBottom - params.fRect.fTop;
        const int64_t samples = int64_t(width) * height * 3;

        std::vector<uint16_t> pixels;
        if (w <= 0 || h <= 0 || width <= 0 || height <= 0) {
            DebugMessage("CTaskServerProcessCrop::RunTask - nothing to develop in (%d, %d, %d, %d)", requested.fLeft,
                         requested.fTop, requested.fRight, requested.fBottom);
            result = kErrDevelopmentFailed;
        } else {
            try {
                // The limit of 2^32 samples is 8 GiB of pixels. Throwing here sends an oversized
                // tile down the same path as a failed allocation.
                if (samples > kMaxTileSamples)
                    throw std::bad_alloc();
                pixels.resize(size_t(samples));
            } catch (const std::bad_alloc&) {
                DebugLog("CTaskServerProcessCrop::RunTask - Out of memory");
                result = kErrCaptureOutOfMemory;
            }
        }
        if (result == 0) {
            CRawImageFile document(file, false, 0);
            CCameraImage* image = fCaptureFlow ? fCaptureFlow->GetCameraImage() : nullptr;
            if (!document.ContainsRawData())
                result = kErrNoRawData;
            else if (!image || !image->GetFullCrop(fCaptureFlow, pixels.data(), &document, params))
                result = kErrDevelopmentFailed;
            else {
                // Mirroring comes before the turn and covers the whole bounding rectangle. The
                // other way round, the same angle would tilt the mirrored picture in the opposite
                // direction.
                if (params.fMicro.fMirror)
                    MirrorRows(pixels.data(), width, height);
                // Either failure of the turn, no memory or a turned image too small, ends with the
                // same code. The correction runs last, on w x h pixels, so it never sees the
                // margin that the cut removes.
                if (rotate && !RotateAndCutBack(pixels, width, height, angle, w, h))
                    result = kErrCaptureOutOfMemory;
                else if (context->fCorrection)
                    result = ApplyCorrection(pixels.data(), context->fCorrection.get(), w, h);
            }
        }
        // The buffer stays with the context whatever happened: FinishTask hands on what it holds.
        context->SetResult(std::move(pixels));
    } catch (const std::exception& error) {
        // An exception thrown during development skips SetResult, so this run leaves no pixels in
        // the context.
        DebugMessage("CTaskServerProcessCrop::RunTask - catch %s", error.what());
        result = kErrDevelopmentFailed;
    }
    // A cancel overrides every other result, even success. FinishJob stays last because the main
    // thread may finish the job, and with it the context, from then on.
    if (progress.IsCancelled())
        result = kErrNotNow;
    FinishJob(result);
}

int32_t CTaskServerProcessCrop::ApplyCorrection(uint16_t* pixels, CImageCorrection* correction, int32_t width,
                                                int32_t height)
{
    if (!pixels || !correction || width <= 0 || height <= 0)
        return kErrFailed;
    // Six bytes a pixel, counted in 64 bits because the memory stream takes a 32-bit size. A tile
    // of 20000 x 20000 needs 2.4 billion bytes and passes; 30000 x 30000 needs 5.4 billion and is
    // refused before any pixel changes.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 6;
    if (bytes > std::numeric_limits<uint32_t>::max()) {
        DebugMessage("CTaskServerProcessCrop::ApplyCorrection - a tile of %d x %d is too large", width, height);
        return kErrFailed;
    }
    correction->BuildChannelLUTs();
    const size_t samples = size_t(width) * size_t(height) * 3;
    // Scales 16-bit samples to the 14-bit input of the line path: 65535 becomes 16383.
    for (size_t k = 0; k < samples; ++k)
        pixels[k] = uint16_t(pixels[k] >> 2);
    // The sink writes each row back over the caller's pixels once the chain has read past it.
    auto stream = std::make_unique<CStreamDirectMemory>(pixels, uint32_t(bytes));
    // The stream shares memory with the pixel array, so it must write samples in the machine's own
    // byte order for them to be read back as uint16_t.
    stream->SetByteOrder(std::endian::native == std::endian::big);
    auto* handler = new CRGB16LineHandler;
    handler->Init(nullptr, stream.get(), uint32_t(width));
    handler->SetColorConvert(false);
    auto lines = std::make_unique<CLineCorrection>(uint32_t(width), correction, nullptr, nullptr, handler, 0, 1.0);
    const size_t rowSamples = size_t(width) * 3;
    for (int32_t y = 0; y < height; ++y)
        lines->CorrectLine(pixels + size_t(y) * rowSamples);
    // Flush brings out the rows that the chain still holds back. The line path then goes before
    // the stream, since its handler writes there.
    lines->Flush();
    lines.reset();
    stream.reset();
    return 0;
}

void CTaskServerProcessCrop::FinishTask(CTask* job)
{
    auto* context = job ? dynamic_cast<CTaskContextProcessCrop*>(job->GetContext()) : nullptr;
    if (!context)
        return;
    const int32_t result = job->GetState() == kTaskDone ? 0 : job->GetResult();
    if (fCaptureFlow)
        fCaptureFlow->TileArrived(context->fFile, context->fParams.fRect,
                                  context->HasResult() ? context->fResult.data() : nullptr, result, context->fParams,
                                  context->fCorrection.get());
    // The flow was given bare pointers into the context, so the pixels and the map may be released
    // only after TileArrived has returned.
    context->TakeResult();
    context->ReleaseClarifyMap();
}

void CTaskServerProcessCrop::CancelJob(CTask* job)
{
    // A job that is already running is not withdrawn here; RunTask notices its cancel through the
    // progress object.
    if (job && job->GetState() == kTaskPending)
        FinishWithdrawnJob(job);
}
