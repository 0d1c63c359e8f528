#pragma once
// Streams, images and decoding helpers shared by the lossless JPEG tests.
#include "HexBytes.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"

#include <random>
#include <string>
#include <vector>

// The segments up to SOS as the writer classes lay them out for the own selections, assembled
// from the byte layout: SOF3 (a 0xFF fill byte after an odd length), the default DHT, SOS with
// one component.
inline std::vector<uint8_t> OwnHeader(uint16_t x, uint16_t y, uint8_t nf, uint8_t ss, bool withTable = true)
{
    std::vector<uint8_t> h = {0xFF, 0xD8, 0xFF, 0xC3, 0, uint8_t(8 + 3 * nf), 16, uint8_t(y >> 8), uint8_t(y),
                              uint8_t(x >> 8), uint8_t(x), nf};
    for (uint8_t i = 0; i < nf; ++i)
        h.insert(h.end(), {i, 0x11, 0});
    if ((8 + 3 * nf) & 1)
        h.push_back(0xFF);
    if (withTable) {
        const std::vector<uint8_t> dht = Hex("FF C4 00 24 00 00 02 01 04 02 03 01 01 01 01 01 00 00 00 00 00"
                                             " 06 07 05 04 08 09 0A 03 0B 01 02 0C 00 0D 0E 0F 10");
        h.insert(h.end(), dht.begin(), dht.end());
    }
    h.insert(h.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x00, 0x00, ss, 0x00, 0x00});
    return h;
}

// The same for a standard stream: every component in the scan, no fill bytes.
inline std::vector<uint8_t> StandardHeader(uint16_t x, uint16_t y, uint8_t nf, uint8_t ss)
{
    std::vector<uint8_t> h = {0xFF, 0xD8, 0xFF, 0xC3, 0, uint8_t(8 + 3 * nf), 16, uint8_t(y >> 8), uint8_t(y),
                              uint8_t(x >> 8), uint8_t(x), nf};
    for (uint8_t i = 0; i < nf; ++i)
        h.insert(h.end(), {i, 0x11, 0});
    const std::vector<uint8_t> dht = Hex("FF C4 00 24 00 00 02 01 04 02 03 01 01 01 01 01 00 00 00 00 00"
                                         " 06 07 05 04 08 09 0A 03 0B 01 02 0C 00 0D 0E 0F 10");
    h.insert(h.end(), dht.begin(), dht.end());
    h.insert(h.end(), {0xFF, 0xDA, 0x00, uint8_t(6 + 2 * nf), nf});
    for (uint8_t i = 0; i < nf; ++i)
        h.insert(h.end(), {i, 0x00});
    h.insert(h.end(), {ss, 0x00, 0x00});
    return h;
}

inline std::vector<uint8_t> Stream(std::vector<uint8_t> header, const std::string& data)
{
    const std::vector<uint8_t> bytes = Hex(data);
    header.insert(header.end(), bytes.begin(), bytes.end());
    header.insert(header.end(), {0xFF, 0xD9});
    return header;
}

enum class eImage { kRandom, kFlat, kGradient };

inline std::vector<uint16_t> MakeImage(eImage kind, int32_t x, int32_t y, int32_t nf, uint32_t seed = 1)
{
    std::vector<uint16_t> image(size_t(x) * y * nf);
    std::mt19937 random(seed);
    for (size_t i = 0; i < image.size(); ++i) {
        switch (kind) {
        case eImage::kRandom: image[i] = uint16_t(random()); break;
        case eImage::kFlat: image[i] = 4097; break;
        case eImage::kGradient: image[i] = uint16_t(i % size_t(x * nf) * 31 + i / size_t(x * nf) * 17 + (random() & 7)); break;
        }
    }
    return image;
}

inline std::vector<uint8_t> EncodeImage(std::vector<uint16_t> image, int32_t x, int32_t y, int32_t predictor,
                                        int32_t nf, int32_t restartRows = 0)
{
    CLosslessJpegWriter writer(x, y, image.data(), predictor, nf);
    writer.SetRestartInterval(restartRows);
    std::vector<uint8_t> out(size_t(writer.GetWorstCaseLength()));
    const int32_t length = writer.Encode(out.data(), int32_t(out.size()));
    out.resize(length > 0 ? size_t(length) : 0);
    return out;
}

struct sDecoded {
    int32_t fResult = 0;
    int32_t fError = 0;
    std::vector<uint16_t> fSamples;
};

inline sDecoded DecodeStream(const std::vector<uint8_t>& stream, int32_t x, int32_t y, int32_t nf, int32_t rows = -1)
{
    sDecoded d;
    d.fSamples.assign(size_t(x) * y * nf, 0);
    CLosslessJpegReader reader;
    reader.SetInput(stream.data(), uint32_t(stream.size()));
    reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
    d.fResult = reader.Decode(d.fSamples.data(), 1, rows);
    d.fError = reader.GetError();
    return d;
}

// Tiny streams assembled by hand from the byte layout, with the samples they hold. Our writer
// must produce exactly these bytes, and our reader must decode them.
struct sHandStream {
    const char* fWhat;
    std::vector<uint8_t> fStream;
    int32_t fX, fY, fNf, fPredictor;
    std::vector<uint16_t> fSamples;
};

inline std::vector<sHandStream> HandStreams()
{
    return {
        // Pairs (d0, d1) = (1, -1): codes 111100 111100, bits 1 0; (d2, d3) = (2, -32768): codes
        // 111101 11111111110, bits 10, sixteen 1-bits. Two words stored LSB first.
        {"selection 8, chains of even and odd samples", Stream(OwnHeader(4, 1, 1, 8), "FD DF CB F3 00 80 FF 7F"),
         4, 1, 1, 8, {32769, 32767, 32771, 65535}},
        // One chain: differences 100, -7, 0, 4000.
        {"selection 10, one component", Stream(OwnHeader(4, 1, 1, 10), "FB 7E 90 79 00 00 00 E8"),
         4, 1, 1, 10, {32868, 32861, 32861, 36861}},
        // Components 0, 1, 2 each their own chain; the pair (2, 0) straddles two pixels.
        {"selection 10, three components",
         Stream(OwnHeader(2, 1, 3, 10), "7C E0 BF FF EA FF F3 E1 8B 55 6F 17 00 00 00 2C"),
         2, 1, 3, 10, {1000, 2000, 3000, 1010, 1990, 3300}},
        // Pixel 0 is chain A through its 4 components, pixel 1 chain B, both from 32768.
        {"selection 11, four components",
         Stream(OwnHeader(2, 1, 4, 11), "66 0C 80 FF F7 57 7D DD FF FB 40 9C 00 40 F3 38"),
         2, 1, 4, 11, {100, 50, 300, 310, 40000, 40001, 39999, 12}},
        // Groups of 8 then 2: width - 1 in 4 bits, then two's-complement residuals of
        // X[-2] + ((X[-1] - X[-3]) >> 1), with zeros before the row.
        {"selection 9, no table",
         Stream(OwnHeader(10, 1, 1, 9, false), "00 50 00 F0 00 00 00 40 05 E0 FF 1F FA A7 FC DF 80 34 00 0F 00 00 00 01"),
         10, 1, 1, 9, {5, 6, 8, 8, 7, 100, 65535, 0, 1, 2}},
        // Predictor 6 with a negative prediction (255 + ((104 - 32768) >> 1)); two differences of
        // -32768, which take no additional bits in the standard process; stuffed 0xFF bytes;
        // 1-bits before EOI.
        {"standard selection 6", Stream(StandardHeader(3, 2, 1, 6), "FF 00 DF FB FE 01 FD E1 D3 FE FF 00 1F"),
         3, 2, 1, 6, {0, 32768, 255, 65535, 104, 250}},
        // Two interleaved components, each predicted from its own samples.
        {"standard selection 1, two components",
         Stream(StandardHeader(2, 2, 2, 1), "FF 00 80 04 FF 00 C0 04 FD FD 7C F2 CE F2 FF 00"),
         2, 2, 2, 1, {10, 20, 13, 18, 11, 25, 40, 30}},
    };
}
