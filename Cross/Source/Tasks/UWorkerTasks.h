#pragma once
// Small single-purpose worker threads beside the job servers. Their owners create them, give
// them a from-thread queue (and, for the workers that loop on requests, a to-thread queue) made
// by CTaskManager::NewMessageQueue and start them with CTaskManager::StartThread, without
// registering them. The owner then posts requests with CTask::PostToThread and collects the
// answers with CTask::ReceiveFromThread.
//
// A loop worker waits for requests: a quit (type 2) ends its loop, a run message (type 4)
// carries in its payload the request it works on and is answered with a type-4 message, and
// every other type is ignored. A one-run worker does one computation and ends; its owner waits
// for the thread-ended message. Either way the owner deletes a worker only once its thread has
// ended, and touches a request's buffers only after the answer has come back.
#include "UDevelopmentDriver.h"
#include "USystemHelpers.h"
#include "UTask.h"

#include <cstdint>
#include <memory>

class CCaptureFetcher;
class CCaptureHeader;
class CCaptureManager;
class CCustomWhite;
class CFileSpec;
class CLensInfo;
class CLosslessJpegReader;
class CLosslessJpegWriter;
class CRawImageFile;
class CStream;
class CTaskQueues;
class CThreadMessage;
struct sMicroParams;
struct sRawCrop;

// The shared shape of the workers that loop on requests.
class CRequestLoopTask : public CTask {
public:
    int32_t Run() override;

protected:
    // `answersQuit`: a quit is acknowledged with a type-2 message before the loop ends.
    CRequestLoopTask(const char* name, bool answersQuit);
    // Does the work of one run message and fills in the type-4 answer.
    virtual void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) = 0;

private:
    bool fAnswersQuit;
    bool fQuit = false;
};


// Writes the raw data of converted captures while the conversion goes on. A request points to
// the write record (sRawWriteInfo) whose file the header was already written to; the answer's
// payload is the time the write took and its text slot the bytes of raw data written, 0 when
// nothing could be written.
class CTaskKvWriter : public CRequestLoopTask {
public:
    explicit CTaskKvWriter(tTimeSource timeSource);
    ~CTaskKvWriter() override;

protected:
    // Opens the record's file for writing; null when it cannot be opened. The caller deletes the
    // stream.
    virtual CStream* OpenStream(const CFileSpec& file);
    void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) override;

private:
    tTimeSource fTimeSource;
};

// Runs the capture of one remote-capture slot of the capture manager.
class CTaskCapture : public CRequestLoopTask {
public:
    explicit CTaskCapture(CCaptureManager* manager);
    ~CTaskCapture() override;

protected:
    void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) override;

private:
    CCaptureManager* fManager;
};

// Encodes the rows of a capture that have arrived. A request carries the lossless JPEG writer
// in its payload and the rows available in the low 32 bits of its text slot; the answer carries
// the rows encoded so far and the image's total rows.
class CTaskCaptureCompressor : public CRequestLoopTask {
public:
    CTaskCaptureCompressor();
    ~CTaskCaptureCompressor() override;

protected:
    void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) override;
};

// One block of a capture for the decompressor. A record without an output starts a new capture;
// the first block with an output gives the buffer the capture is decoded into and the bytes it
// holds. The record and its bytes belong to the decompressor until the answer has come back.
struct sDecompressBlock {
    CCaptureHeader* fCapture = nullptr;
    uint8_t* fOutput = nullptr;
    const uint8_t* fBytes = nullptr;
    uint32_t fByteCount = 0;
    uint8_t fLastBlock = 0;
    uint8_t fError = 0;                 // set by the decompressor
    uint32_t fOutputCapacity = 0;       // bytes the output holds
};

// Decodes a capture as its blocks arrive: the leading samples that the device sends
// uncompressed are copied, the rest is decoded as a lossless JPEG stream of the capture's raw
// size behind them. The answer's payload is the bytes of output ready so far and its text slot
// whether this block met a decoding error; an error is reported once per capture, with the
// block's debug line and the one before it in the log. Nothing is ever written past the
// capacity of the output.
class CTaskCaptureDecompressor : public CRequestLoopTask {
public:
    CTaskCaptureDecompressor();
    ~CTaskCaptureDecompressor() override;

    int32_t GetCaptureCount() const { return fCaptureCount; }
    // The decoder's state for a log line: " LosslessPos=%u LosslessCount=%u LosslessError=%d" (input bytes
    // taken, samples put out, the reader's error). Read only while no block is with the thread.
    void DescribeState(char* text, size_t size) const;

protected:
    void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) override;

private:
    void StartCapture(const sDecompressBlock& block);
    void DecodeBlock(sDecompressBlock& block);
    // Copies the leading samples the bytes still hold, as far as the output has room; answers the
    // bytes it used.
    uint32_t CopyLeadingSamples(const uint8_t* bytes, uint32_t byteCount);

    std::unique_ptr<CLosslessJpegReader> fReader;
    CCaptureHeader* fCapture = nullptr;
    int64_t fLeadingSamples = 0;
    int64_t fInputBytes = 0;
    int64_t fBytesOut = 0;              // bytes of output ready
    uint8_t* fOutput = nullptr;
    uint64_t fCapacity = 0;             // bytes
    bool fReaderReset = false;
    bool fFrameFits = true;
    bool fErrorReported = false;
    int32_t fCaptureCount = 0;
    char fLastLine[100] = {};
};

// Fetches every capture that is waiting on the camera back, block by block, and answers with an
// empty type-4 message once nothing is left.
class CTaskCaptureFetcher : public CRequestLoopTask {
public:
    explicit CTaskCaptureFetcher(CCaptureFetcher* fetcher);
    ~CTaskCaptureFetcher() override;

protected:
    void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) override;

private:
    CCaptureFetcher* fFetcher;
};

// Decodes the whole compressed input of a reader into the output, posts a type-4 message and
// ends; its result tells whether data was produced. The reader checks the frame against the one
// its owner expects.
class CTaskJpegReader : public CTask {
public:
    CTaskJpegReader(CLosslessJpegReader* reader, uint16_t* output);
    ~CTaskJpegReader() override;

    int32_t Run() override;

private:
    CLosslessJpegReader* fReader;
    uint16_t* fOutput;
};

// Copies a buffer piece by piece and feeds each piece to a lossless JPEG encoder as it goes.
// It copies the length it was made with at once; each type-4 request then names the next piece
// by its position (payload) and length (text slot), and every piece copied is answered. Its
// thread is ended by Stop or by deleting the worker, and both wait for the thread's end, which
// the owner therefore does not take itself.
class CTaskMemcpy : public CTask {
public:
    CTaskMemcpy(uint8_t* destination, const uint8_t* source, uint32_t length, CLosslessJpegWriter* writer);
    // Ends the thread, when it still runs, before the worker goes.
    ~CTaskMemcpy() override;

    int32_t Run() override;
    // Takes the answer of the last piece, which must still be due, then ends the thread. Nothing
    // once the thread has ended or when it never started.
    void Stop();

private:
    void EndThread();

    uint8_t* fDestination;
    const uint8_t* fSource;
    uint32_t fLength;
    CLosslessJpegWriter* fWriter;
    bool fEnded = false;
};

// Runs the raw denoiser over a mosaic once.
class CTaskNoiseReduction : public CTask {
public:
    CTaskNoiseReduction(uint16_t* mosaic, int32_t width, int32_t height, int32_t preset, double blackSD,
                        double strength);
    ~CTaskNoiseReduction() override;

    int32_t Run() override;

private:
    uint16_t* fMosaic;
    int32_t fWidth;
    int32_t fHeight;
    int32_t fPreset;
    double fBlackSD;
    double fStrength;
};

// Develops one strip of an image through `driver`; a failed development leaves kErrNotNow as the
// task's result.
class CTaskProcessCrop : public CTask {
public:
    CTaskProcessCrop(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius,
                     CTaskQueues* queues, int32_t lensFlags, int32_t imageWidth, int32_t imageHeight,
                     CRawImageFile* document, int32_t vignetteAmount, CCustomWhite* customWhite,
                     sMicroParams* microParams, tFullCropDriver driver = ProcessFullCrop);
    ~CTaskProcessCrop() override;

    int32_t Run() override;

private:
    uint16_t* fOutput;
    sRawCrop* fCrop;
    CLensInfo* fLensInfo;
    int32_t fColorNoiseRadius;
    CTaskQueues* fQueues;
    int32_t fLensFlags;
    int32_t fImageWidth;
    int32_t fImageHeight;
    CRawImageFile* fDocument;
    int32_t fVignetteAmount;
    CCustomWhite* fCustomWhite;
    sMicroParams* fMicroParams;
    tFullCropDriver fDriver;
};

// Runs the calibration's row stages for a request (sRowStagesJob) and answers with the last row
// they completed.
class CTaskRawCorrection : public CRequestLoopTask {
public:
    CTaskRawCorrection();
    ~CTaskRawCorrection() override;

protected:
    void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) override;
};

// The camera's raw-correction worker serves one conversion at a time: its answers come back on
// one queue, and a second conversion handing it rows at the same time would take the first
// one's answers as its own and go on before its rows are done. A conversion that finds the worker
// taken (an import beside an export's temporary import, a tethered capture beside an import)
// runs those stages itself.
class CWorkerClaim {
public:
    explicit CWorkerClaim(CTask* worker);
    CWorkerClaim(const CWorkerClaim&) = delete;
    CWorkerClaim& operator=(const CWorkerClaim&) = delete;
    ~CWorkerClaim();
    CTask* Get() const { return fWorker; }

private:
    CTask* fWorker = nullptr;
};
