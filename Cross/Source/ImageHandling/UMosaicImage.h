#pragma once
// Raw Bayer data and cropped views. A mosaic holds one sample per pixel, each pixel seeing one
// colour of the repeating 2 x 2 colour-filter cell; its phase says where red lies. Crop images
// also remember where their pixel (0, 0) lies in the image they were taken from.
#include "UGenImage.h"

// The statistics of one channel of a mosaic.
struct sChannelStats {
    int32_t fCount = 0;
    double fMean = 0;
    double fStdDev = 0;     // the standard deviation, or a negative variance as it came out
    double fMin = 0;
    double fMax = 0;
};

class CMosaicImage : public CGenImage {
public:
    // Channels of the 2 x 2 cell: Green1 shares the rows of red, Green2 its columns.
    enum : int32_t { eRed = 0, eGreen1 = 1, eGreen2 = 2, eBlue = 3 };

    // phase 0-3: bit 0 is the column of the red samples, bit 1 their row.
    CMosaicImage(int32_t width, int32_t height, int32_t channels, uint32_t type, int32_t initialAction,
                 void* buffer, int32_t rowBytes, int32_t phase);
    // The source's geometry, element type and phase; actions 0-4 as for CGenImage.
    CMosaicImage(const CMosaicImage& source, int32_t initialAction, void* buffer = nullptr, int32_t fill = 0);
    // A copy of the rectangle at (x, y); its phase is the source's seen from the crop's origin.
    CMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source);
    // Two mosaics joined as by CGenImage; the first one's phase.
    CMosaicImage(const CMosaicImage& first, const CMosaicImage& second, bool sideBySide);

    int32_t GetBayerPhase() const { return fPhase; }
    int32_t GetColumnPhase() const { return fColumnPhase; }
    int32_t GetRowPhase() const { return fRowPhase; }
    bool IsRedRow(int32_t y) const { return ((y ^ fRowPhase) & 1) == 0; }
    bool IsRedColumn(int32_t x) const { return ((x ^ fColumnPhase) & 1) == 0; }
    // "Red", "Green1", "Green2", "Blue"; an empty text for any other channel.
    static const char* GetChannelName(int32_t channel);

    // Exchanging rows and columns exchanges the two phase bits. Split (inherited) gives two
    // mosaics, the second part's phase seen from where it starts.
    CMosaicImage* Transpose(int32_t initialAction, void* buffer) const override;

    // Count, mean, population standard deviation, minimum and maximum per channel, for 16-bit
    // samples. A one-channel mosaic gives the four positions of the 2 x 2 cell (even row and
    // column, even row and odd column, odd row and even column, odd row and odd column) over its
    // whole cells, each counted width x height / 4. Two or more interleaved samples per pixel
    // give their first four channels over every pixel, counted width x height; the records of
    // channels the image lacks stay as given. A negative variance from rounding is stored in
    // place of the standard deviation, with a warning. False, nothing written, for no pixels, a
    // mosaic side below 2 or no output.
    bool GetStats(sChannelStats stats[4]) const;

    // Four new half-size planes (width / 2 x height / 2, truncated) in the order Red, Green1,
    // Green2, Blue; the caller owns them. False, all null, without pixels or memory.
    bool SplitChannels(CGenImage* planes[4]) const;
    // Writes value into one position of every 2 x 2 cell counted from the top-left pixel,
    // whatever the phase: rows of parity channel / 2, columns of parity channel % 2 (16-bit).
    bool FillChannel(int32_t channel, uint16_t value);

    // Dumps the four planes of a phase 0 16-bit mosaic as name + "Split" + the channel's name.
    static bool DumpSplit(int32_t width, int32_t height, const uint16_t* buffer, const char* name);
    // A phase 0 mosaic sampled from interleaved 16-bit RGB, as a new array the caller frees with
    // delete[]; null for no buffer, an empty size or no memory.
    static uint16_t* MosaicFromRGB(const uint16_t* rgb, int32_t width, int32_t height);

    // Samples of each colour in a square kernel centred on a red sample or a Green1 sample (odd
    // sizes), or whose centre 2 x 2 block has red at its top-left (even sizes). False, all
    // counts 0, for a size of the other parity.
    static bool GetNbNeighbourColoursAtRed(int32_t kernelSize, int32_t& red, int32_t& green1, int32_t& green2,
                                           int32_t& blue);
    static bool GetNbNeighbourColoursAtGreen1(int32_t kernelSize, int32_t& red, int32_t& green1, int32_t& green2,
                                              int32_t& blue);
    static bool GetNbNeighbourColoursAtRedTopLeft(int32_t kernelSize, int32_t& red, int32_t& green1,
                                                  int32_t& green2, int32_t& blue);

    int32_t fPhase = 0;
    int32_t fColumnPhase = 0;
    int32_t fRowPhase = 0;

protected:
    void SetPhase(int32_t phase);
    CGenImage* NewSplitPart(int32_t width, int32_t height, int32_t x, int32_t y) const override;
};

class CCropImage : public CGenImage {
public:
    // A copy of the rectangle at (x, y) of the source, whose origin it records.
    CCropImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source);
    // The source's whole geometry over its buffer (action 0 shares the pixels, 3 copies them),
    // placed at the given origin.
    CCropImage(int32_t originX, int32_t originY, const CGenImage& source, int32_t initialAction);
    // A copy keeping the source's origin.
    CCropImage(const CCropImage& source, int32_t initialAction, void* buffer = nullptr, int32_t fill = 0);

    // Always a copy of its own with the origin's coordinates exchanged; the arguments are not used.
    CCropImage* Transpose(int32_t initialAction, void* buffer) const override;

    int32_t fOriginX = 0;
    int32_t fOriginY = 0;

private:
    CCropImage(const CCropImage& model, int32_t width, int32_t height, int32_t originX, int32_t originY);
};

class CCropMosaicImage : public CMosaicImage {
public:
    CCropMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source);
    CCropMosaicImage(int32_t originX, int32_t originY, const CMosaicImage& source, int32_t initialAction);
    CCropMosaicImage(const CCropMosaicImage& source, int32_t initialAction, void* buffer = nullptr, int32_t fill = 0);

    int32_t fOriginX = 0;
    int32_t fOriginY = 0;
};
