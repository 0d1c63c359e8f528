#include "ULineHandler.h"

#include "UColorManager.h"
#include "UDebugManager.h"
#include "UParallelSlices.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UResize.h"
#include "UStream.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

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

int16_t CLineHandler::Finish()
{
    return fNext ? fNext->Finish() : int16_t(0);
}

int32_t CLineHandler::ThreadCount()
{
    const int32_t processors = std::clamp(GetUsableProcessorCount(), 1, 16);
    return std::min(AllowedThreads(processors), processors);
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
    if (fNext) {
        const int16_t next = fNext->HandleLine(line);
        return result != 0 ? result : next;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Lines converted on several threads

// A ring of line slots between the caller, which copies lines in, and the worker threads, which
// convert them in any order; the worker that converts the oldest line not yet written writes it
// and every later converted one, in order, so the stream sees one writer at a time. A worker's
// exception stops the work and is thrown again on the caller's thread.
class CLinePipeline {
public:
    using tConvert = std::function<void(uint16_t* line, uint8_t* bytes)>;
    using tWrite = std::function<int16_t(const uint8_t* bytes)>;

    CLinePipeline(size_t samples, size_t bytes, int32_t workers, tConvert convert, tWrite write)
        : fConvert(std::move(convert)), fWrite(std::move(write))
    {
        // Room for a few megabytes of lines: a worker that is held up (the processors are shared)
        // then stalls the writing of the lines after its own without stalling the caller at once.
        // A slot gets its buffers when its first line comes, so that a picture of fewer lines than
        // the ring holds touches no memory for the slots it never reaches.
        const size_t lineBytes = samples * sizeof(uint16_t) + bytes;
        const size_t room = lineBytes > 0 ? kSlotBudget / lineBytes : 0;
        fSlots.resize(std::clamp(room, size_t(std::max(16, workers * 8)), size_t(1024)));
        fSamples = samples;
        fBytes = bytes;
        try {
            for (int32_t i = 0; i < workers; ++i)
                fThreads.emplace_back([this] { Work(); });
        } catch (const std::system_error& error) {
            DebugMessage("CLinePipeline - %d of %d threads started: %s", int(fThreads.size()), int(workers), error.what());
        }
    }
    CLinePipeline(const CLinePipeline&) = delete;
    CLinePipeline& operator=(const CLinePipeline&) = delete;
    // Lines not yet written are dropped.
    ~CLinePipeline()
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fStop = true;
        }
        fWork.notify_all();
        for (std::thread& thread : fThreads)
            thread.join();
    }

    bool IsRunning() const { return !fThreads.empty(); }

    // Copies the line into the next free slot, waiting for one; the first failed write so far.
    int16_t Push(const uint16_t* line)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        if (fPushed - fWritten == fSlots.size())
            fWork.notify_all();   // whatever waits for a group to fill takes the lines there are
        fProgress.wait(lock, [this] { return fPushed - fWritten < fSlots.size() || fFailure; });
        if (fFailure)
            std::rethrow_exception(fFailure);
        sSlot& slot = fSlots[fPushed % fSlots.size()];
        // The slot is neither pushed nor being written: no worker touches it while it is filled.
        lock.unlock();
        if (slot.fLine.size() != fSamples || slot.fBytes.size() != fBytes) {
            slot.fLine.resize(fSamples);
            slot.fBytes.resize(fBytes);
        }
        std::memcpy(slot.fLine.data(), line, slot.fLine.size() * sizeof(uint16_t));
        lock.lock();
        ++fPushed;
        const int16_t result = fResult;
        // Waking a thread costs about as much as converting a line: an idle worker is woken for
        // a group of lines, and a busy one finds them when it is done.
        const bool wake = fIdle > 0 && fPushed - fClaimed >= kWakeLines;
        lock.unlock();
        if (wake)
            fWork.notify_one();
        return result;
    }

    // Waits until every line handed in is written: the first failed write.
    int16_t Finish()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fWork.notify_all();
        fProgress.wait(lock, [this] { return fWritten == fPushed || fFailure; });
        if (fFailure)
            std::rethrow_exception(fFailure);
        return fResult;
    }

private:
    struct sSlot {
        std::vector<uint16_t> fLine;
        std::vector<uint8_t> fBytes;
        bool fConverted = false;
    };

    void Work()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        for (;;) {
            if (!fStop && fClaimed == fPushed) {
                ++fIdle;
                fWork.wait(lock, [this] { return fStop || fClaimed < fPushed; });
                --fIdle;
            }
            if (fStop)
                return;
            sSlot& slot = fSlots[fClaimed++ % fSlots.size()];
            const bool skip = bool(fFailure);
            lock.unlock();
            std::exception_ptr failure;
            if (!skip) {
                try {
                    fConvert(slot.fLine.data(), slot.fBytes.data());
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            lock.lock();
            if (failure && !fFailure)
                fFailure = failure;
            slot.fConverted = true;
            if (fWriting)
                continue;
            // This thread writes every converted line that is next in order, outside the lock.
            fWriting = true;
            while (!fStop && fWritten < fPushed && fSlots[fWritten % fSlots.size()].fConverted) {
                sSlot& next = fSlots[fWritten % fSlots.size()];
                // After a failed write, or a failure, the later lines are passed over.
                const bool write = fResult == 0 && !fFailure;
                lock.unlock();
                int16_t result = 0;
                failure = nullptr;
                if (write) {
                    try {
                        result = fWrite(next.fBytes.data());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                lock.lock();
                if (failure && !fFailure)
                    fFailure = failure;
                if (result != 0 && fResult == 0)
                    fResult = result;
                next.fConverted = false;
                ++fWritten;
                fProgress.notify_all();
            }
            fWriting = false;
        }
    }

    tConvert fConvert;
    tWrite fWrite;
    size_t fSamples = 0, fBytes = 0;   // of each slot's line and converted bytes
    std::vector<sSlot> fSlots;
    std::vector<std::thread> fThreads;
    std::mutex fMutex;
    std::condition_variable fWork;       // a line to convert, or the end
    std::condition_variable fProgress;   // a line written, or a failure
    static constexpr uint64_t kWakeLines = 4;
    static constexpr size_t kSlotBudget = size_t(24) << 20;

    uint64_t fPushed = 0;
    uint64_t fClaimed = 0;
    int32_t fIdle = 0;
    uint64_t fWritten = 0;
    bool fWriting = false;
    bool fStop = false;
    int16_t fResult = 0;
    std::exception_ptr fFailure;
};

CPooledLineHandler::CPooledLineHandler() = default;

CPooledLineHandler::~CPooledLineHandler()
{
    StopWorkers();
}

void CPooledLineHandler::StopWorkers()
{
    fPipeline.reset();
}

int16_t CPooledLineHandler::HandleLine(uint16_t* line)
{
    if (!fPipelineTried) {
        fPipelineTried = true;
        const int32_t threads = ThreadCount();
        if (fStream && fWidth >= kPooledWidth && threads > 1) {
            fPipeline = std::make_unique<CLinePipeline>(
                size_t(fWidth) * 3, fBuffer.size(), threads - 1,
                [this](uint16_t* samples, uint8_t* bytes) { ConvertLine(samples, bytes); },
                [this](const uint8_t* bytes) { return Write(bytes, fBuffer.size()); });
            if (!fPipeline->IsRunning())
                fPipeline.reset();
        }
    }
    if (fPipeline)
        return fPipeline->Push(line);
    ConvertLine(line, fBuffer.data());
    return Write(fBuffer.data(), fBuffer.size());
}

int16_t CPooledLineHandler::Finish()
{
    int16_t result = fPipeline ? fPipeline->Finish() : int16_t(0);
    fPipeline.reset();
    fPipelineTried = false;
    const int16_t next = CLineHandler::Finish();
    return result != 0 ? result : next;
}

// ---------------------------------------------------------------------------------------------
// RGB

CRGBLineHandler::~CRGBLineHandler()
{
    StopWorkers();
}

void CRGBLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    SetLineBytes(size_t(width) * 3);
    if (ConvertSet())
        MakeColorWorld(CColorManager::eProfileRGB);
}

void CRGBLineHandler::ConvertLine(uint16_t* line, uint8_t* bytes) const
{
    Shift(line);
    CColorManager* manager = ColorManager();
    if (ConvertSet() && fColorWorld && manager)
        manager->ConvertRGB16(*fColorWorld, line, int32_t(fWidth));
    for (size_t k = 0; k < size_t(fWidth) * 3; ++k)
        bytes[k] = uint8_t(line[k] >> 8);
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
    int16_t result = 0;
    if (fStream) {
        // The stream orders the copy's bytes; the caller's line keeps native order.
        std::copy(line, line + fBuffer.size(), fBuffer.begin());
        result = fStream->WriteUInt16Array(fBuffer.data(), uint32_t(fBuffer.size()));
    }
    if (fNext) {
        const int16_t next = fNext->HandleLine(line);
        return result != 0 ? result : next;
    }
    return result;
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

CGrayLineHandler::~CGrayLineHandler()
{
    StopWorkers();
}

void CGrayLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    SetLineBytes(width);
}

void CGrayLineHandler::ConvertLine(uint16_t* line, uint8_t* bytes) const
{
    Shift(line);
    ToGray(ColorManager(), line, fWidth);
    for (size_t x = 0; x < fWidth; ++x)
        bytes[x] = uint8_t(line[x] >> 8);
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
    return fStream ? fStream->WriteUInt16Array(fBuffer.data(), uint32_t(fBuffer.size())) : int16_t(0);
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

CCMYKLineHandler::~CCMYKLineHandler()
{
    StopWorkers();
}

void CCMYKLineHandler::Init(CImageData* imageData, CStream* stream, uint32_t width)
{
    CLineHandler::Init(imageData, stream, width);
    // Set before the first line, so a line the colour manager cannot convert writes defined bytes.
    SetLineBytes(size_t(width) * 4);
    // The conversion into the CMYK profile is the point of this mode: it does not wait for the
    // correction's Convert flag.
    if (imageData)
        MakeColorWorld(CColorManager::eProfileCMYK);
}

void CCMYKLineHandler::ConvertLine(uint16_t* line, uint8_t* bytes) const
{
    Shift(line);
    CColorManager* manager = ColorManager();
    if (fColorWorld && manager)
        manager->ConvertRGB16ToCMYK8(*fColorWorld, line, bytes, int32_t(fWidth));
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
