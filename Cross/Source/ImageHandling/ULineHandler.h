#pragma once
// The sinks at the end of the line path: each takes a corrected line (width x 3 unsigned 16-bit
// samples, interleaved R, G, B, 14-bit values) and turns it into the pixel data of the image
// mode, converting through the hub's colour manager where needed, and writes it to the stream.
// "Shift" multiplies every sample by 4, turning 14-bit values into 16-bit ones. Handlers chain:
// a handler passes each line on to the next one it owns.
#include <cstdint>
#include <memory>
#include <vector>

class CColorManager;
class CColorWorld;
class CImageCorrection;
class CImageData;
class CResizeAC;
class CStream;

class CLineHandler {
public:
    CLineHandler();
    CLineHandler(const CLineHandler&) = delete;
    CLineHandler& operator=(const CLineHandler&) = delete;

    // Writes the line as it is (native order); with a next handler, passes it on and answers
    // its result, else the stream's.
    virtual int16_t HandleLine(uint16_t* line);
    virtual ~CLineHandler();
    virtual bool AllowsMirror() const { return fAllowsMirror; }
    // Passes the end of the image on.
    virtual void Finish();
    virtual void Init(CImageData* imageData, CStream* stream, uint32_t width);
    // Takes ownership of the next handler.
    void SetNext(CLineHandler* next);
    CLineHandler* GetNext() const { return fNext.get(); }
    uint32_t GetWidth() const { return fWidth; }
    const CColorWorld* GetColorWorld() const { return fColorWorld.get(); }
    // Whether the handler has a colour world whose profiles are all installed.
    bool HasColorWorld() const;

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

// Mode 0: RGB 8-bit, the high byte of each shifted (and converted) sample.
class CRGBLineHandler : public CLineHandler {
public:
    ~CRGBLineHandler() override;
    int16_t HandleLine(uint16_t* line) override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

private:
    std::vector<uint8_t> fBuffer;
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
class CGrayLineHandler : public CLineHandler {
public:
    ~CGrayLineHandler() override;
    int16_t HandleLine(uint16_t* line) override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

private:
    std::vector<uint8_t> fBuffer;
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
class CCMYKLineHandler : public CLineHandler {
public:
    ~CCMYKLineHandler() override;
    int16_t HandleLine(uint16_t* line) override;
    void Init(CImageData* imageData, CStream* stream, uint32_t width) override;

private:
    std::vector<uint8_t> fBuffer;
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
