#pragma once
// A line-streaming chroma filter for interleaved 16-bit RGB lines. Each line is split into a
// luminance Y = (R + 2G + B) / 4 and two normalised chroma planes C1 = (R - G) x 2^15 / (S + 1),
// C2 = (B - G) x 2^15 / (S + 1) (S = R + 2G + B); the last 16 lines are kept in a ring. The chroma of
// every pixel is replaced by the mean chroma of the pixels of a 16-line by 16-column neighbourhood
// that have nearly the same luminance and similar chroma (after a median clean-up), and RGB is
// rebuilt from the line's own luminance and the new chroma. Lines come out eight lines after they
// went in; the first eight lines are stored twice, so the first output lines find a full ring.
#include <cstdint>
#include <memory>

class CLuminanceMatchFilter {
public:
    // bits is the sample depth (outputs are clamped to 2^bits - 1); strength 0 switches the
    // filter off; a width below 16 pixels does too (logged).
    CLuminanceMatchFilter(int32_t bits, int32_t strength, int32_t width);
    CLuminanceMatchFilter(const CLuminanceMatchFilter&) = delete;
    CLuminanceMatchFilter& operator=(const CLuminanceMatchFilter&) = delete;
    virtual ~CLuminanceMatchFilter();

    // New limits and an empty ring; a width other than 0 and the current one reallocates.
    void SetStrength(int32_t strength, int32_t width);
    // One line of width RGB triples into the ring; answers the ready state.
    bool PushRGBLine(const uint16_t* line);
    // The same with luminance and chroma already separated.
    bool PushYCCLine(const uint16_t* luminance, const int16_t* c1, const int16_t* c2);
    // The next output line as RGB triples (when one is due); answers the ready state.
    bool PopRGBLine(uint16_t* line);
    // The next output line's luminance and, when asked for, its filtered chroma.
    bool PopYCCLine(uint16_t* luminance, int16_t* c1 = nullptr, int16_t* c2 = nullptr);
    // The filtered chroma of line a (counted from the last reset) into c1 and c2.
    virtual void FilterLine(int32_t a, int16_t* c1, int16_t* c2);

    // True when switched off, or when a line is due and the ring holds eight lines ahead of it.
    bool IsReady() const;
    bool IsOn() const { return fLumLimit > 0 && fLumRing != nullptr; }

    int32_t fLumLimit = 0;
    int32_t fChromaLimit = 0;
    int32_t fBits = 16;
    int32_t fLinesIn = 0;
    int32_t fLinesOut = 0;
    int32_t fWidth = 0;
    int32_t fPaddedWidth = 0;
    std::unique_ptr<uint16_t[]> fLumRing;
    std::unique_ptr<int16_t[]> fC1Ring;
    std::unique_ptr<int16_t[]> fC2Ring;
    std::unique_ptr<int16_t[]> fWork;
    uint16_t* fLumSlots[16] = {};
    int16_t* fC1Slots[16] = {};
    int16_t* fC2Slots[16] = {};

private:
    void Allocate(int32_t width);
    // The slot of the next push, and its twin eight on during the first eight lines.
    bool StoreLine(const uint16_t* luminance, const int16_t* c1, const int16_t* c2, const uint16_t* rgb);
    bool CanPop() const;
};
