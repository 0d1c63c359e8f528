#pragma once
// The sinks at the end of the line path: each takes a corrected line (width x 3 unsigned 16-bit
// samples, interleaved R, G, B, 14-bit values) and turns it into the pixel data of the image
// mode, converting through the hub's colour manager where needed, and writes it to the stream.
// "Shift" multiplies every sample by 4, turning 14-bit values into 16-bit ones. Handlers chain:
// a handler passes each line on to the next one it owns. The 8-bit RGB, grey and CMYK handlers
// convert wide lines on several threads and write them in order: their lines are all written
// only once Finish has answered.
#include <cstdint>
#include <memory>
#include <vector>

class CColorManager;
class CColorWorld;
class CImageCorrection;
class CImageData;
class CLinePipeline;
class CResizeAC;
class CStream;

class CLineHandler {
public:
    CLineHandler();
    CLineHandler(const CLineHandler&) = delete;
    CLineHandler& operator=(const CLineHandler&) = delete;

    // Writes the line as it is (native order) and passes it on to the next handler: the
    // stream's failure, else the next handler's result.
    virtual int16_t HandleLine(uint16_t* line);
    virtual ~CLineHandler();
    virtual bool AllowsMirror() const { return fAllowsMirror; }
    // Passes the end of the image on, once every line handed in has been written: the first
    // failed write of the lines still held back (the stream's code), else 0.
    virtual int16_t Finish();
    virtual void Init(CImageData* imageData, CStream* stream, uint32_t width);
    // Takes ownership of the next handler.
    void SetNext(CLineHandler* next);
    CLineHandler* GetNext() const { return fNext.get(); }
    uint32_t GetWidth() const { return fWidth; }
    const CColorWorld* GetColorWorld() const { return fColorWorld.get(); }
    // Whether the handler has a colour world whose profiles are all installed.
    bool HasColorWorld() const;
    // The threads that may share the line work, the caller's included: the processors (at most
    // 16), one under the debug key "NoSmp", the value of "Smp" (at most the processors).
    static int32_t ThreadCount();

protected:
    CColorManager* ColorManager() const;
    const CImageCorrection* Correction() const;
    bool ConvertSet() const;
    // The world from the input profile to the correction's output profile of the kind (1 RGB,
    // 2 CMYK).
    void MakeColorWorld(int32_t kind);
    void Shift(uint16_t* line) const;
    int16_t Write(const void* bytes, size_t count) const;

    CImageData* fImageData = nullptr;
    CStream* fStream = nullptr;
    uint32_t fWidth = 0;
    bool fAllowsMirror = true;
    std::unique_ptr<CColorWorld> fColorWorld;
    std::unique_ptr<CLineHandler> fNext;
};

// The handlers whose line work needs no other line and whose lines are written as bytes. Lines
// of at least kPooledWidth pixels, when more than one thread may work, are copied and converted
// on worker threads while the caller corrects the next ones; the converted lines are written in
// order by whichever worker holds the next one, the caller's stream being used by one thread at
// a time. HandleLine then answers the first failed write seen so far; Finish waits for the
// rest. A handler destroyed unfinished (a cancelled image) drops the lines it still holds.
// Narrower lines, and a single thread, go the plain way: converted in place and written at once.
class CPooledLineHandler : public CLineHandler {
public:
    static constexpr uint32_t kPooledWidth = 256;

    CPooledLineHandler();
    ~CPooledLineHandler() override;
    int16_t HandleLine(uint16_t* line) final;
    int16_t Finish() override;

protected:
    // The bytes of one written line; set by Init.
    void SetLineBytes(size_t bytes) { fBuffer.assign(bytes, 0); }
    // One line (which may be changed in place) into its bytes; called on any thread, never twice
    // at once with the same output.
    virtual void ConvertLine(uint16_t* line, uint8_t* bytes) const = 0;
    // Ends the workers, dropping the lines they hold. Every derived destructor calls it first:
    // a worker must not call ConvertLine on an object whose derived part is gone.
    void StopWorkers();

private:
    std::vector<uint8_t> fBuffer;
    std::unique_ptr<CLinePipeline> fPipeline;
    bool fPipelineTried = false;
};

// Mode 0: RGB 8-bit, the high byte of each shifted (and converted) sample.
class CRGBLineHandler : public CPooledLineHandler {
public:
    ~CRGBLineHandler() override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

protected:
    void ConvertLine(uint16_t* line, uint8_t* bytes) const override;
};

// Mode 1: RGB 16-bit in the stream's byte order; the caller's line stays native.
class CRGB16LineHandler : public CLineHandler {
public:
    ~CRGB16LineHandler() override;
    int16_t HandleLine(uint16_t* line) override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;
    void SetColorConvert(bool convert) { fConvert = convert; }
    void SetShift(bool shift) { fShift = shift; }

private:
    std::vector<uint16_t> fBuffer;
    bool fConvert = true;
    bool fShift = true;
};

// Mode 2: grey 8-bit, the high byte of the grey value in the grey profile.
class CGrayLineHandler : public CPooledLineHandler {
public:
    ~CGrayLineHandler() override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

protected:
    void ConvertLine(uint16_t* line, uint8_t* bytes) const override;
};

// Mode 5: grey 16-bit in the stream's byte order.
class CGray16LineHandler : public CLineHandler {
public:
    ~CGray16LineHandler() override;
    int16_t HandleLine(uint16_t* line) override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

private:
    std::vector<uint16_t> fBuffer;
};

// Mode 3: one bit per pixel, most significant first, set when the threshold is below the high
// byte of the grey value.
class CLineArtLineHandler : public CLineHandler {
public:
    ~CLineArtLineHandler() override;
    int16_t HandleLine(uint16_t* line) override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width, uint16_t threshold);
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

private:
    std::vector<uint8_t> fBits;
    uint16_t fThreshold = 127;
};

// Modes 4 and 6: CMYK 8-bit through the world to the CMYK profile.
class CCMYKLineHandler : public CPooledLineHandler {
public:
    ~CCMYKLineHandler() override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

protected:
    void ConvertLine(uint16_t* line, uint8_t* bytes) const override;
};

// An 8-bit thumbnail into the caller's memory, reduced by a whole factor so that its larger
// side is at most the maximum side.
class CLineHandlerThumbnail : public CLineHandler {
public:
    CLineHandlerThumbnail(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t maximumSide, uint8_t* destination);
    ~CLineHandlerThumbnail() override;
    int16_t HandleLine(uint16_t* line) override;
    uint16_t GetThumbWidth() const { return fThumbWidth; }
    uint16_t GetThumbHeight() const { return fThumbHeight; }

private:
    uint8_t* fDestination;
    size_t fWritten = 0;
    uint16_t fSourceWidth;
    uint16_t fSourceHeight;
    uint16_t fThumbWidth = 0;
    uint16_t fThumbHeight = 0;
    std::unique_ptr<CResizeAC> fDownsizer;
    std::vector<uint16_t> fLine;
};

// Resamples the lines to another size, writing them (when there is a stream) and passing them on.
class CLineHandlerResize : public CLineHandler {
public:
    CLineHandlerResize(CStream* stream, uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth,
                       uint32_t outputHeight);
    ~CLineHandlerResize() override;
    int16_t HandleLine(uint16_t* line) override;

private:
    uint32_t fInputWidth, fInputHeight, fOutputWidth, fOutputHeight;
    std::unique_ptr<CResizeAC> fResize;
    std::vector<uint16_t> fOutput;
};

// A sharpness report: on the first line and every 100th after it, the green differences of six
// segments as text.
class CSharpDebugLineHandler : public CLineHandler {
public:
    ~CSharpDebugLineHandler() override;
    int16_t HandleLine(uint16_t* line) override;

private:
    int32_t fLineCount = 0;
};
