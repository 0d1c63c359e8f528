/*
 * Supplies test pictures with computable pixels and reads finished documents back as text, so the
 * two can be compared as hex. sTestTiff derives each sample from its position: Build lays the
 * samples out as a TIFF, while Plane gives the same samples in document form. ReadPsd runs the
 * python reader and splits its output into an sPsdRead, whose lines are looked up by key. Build
 * and Plane both work from the current fields, so a field changed between the two calls makes
 * their pixels or sizes disagree.
 */
#pragma once
// Test helpers for layered documents: small TIFF files built byte by byte (either byte order,
// any strip layout, any tag left out) and an independent reader of the document format, a
// python script written from the public description of the format, not from our writer.
#include "ExternalProgram.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The fields describe the file, and nothing is checked against them. fCompression only fills its
// tag, as the pixels are stored uncompressed whatever it says. fBits must be 8 or 16 and fStrips
// at least 1, since Build divides by it.
struct sTestTiff {
    uint32_t fWidth = 3, fHeight = 2;
    uint16_t fSamples = 3, fBits = 16;
    uint16_t fPhotometric = 2;
    uint16_t fCompression = 1;
    bool fBigEndian = true;
    uint32_t fStrips = 1;         // rows shared out as evenly as they go
    bool fGap = false;            // one byte between strips
    bool fDecreasing = false;     // strips stored last first
    // Zero matches no entry, so it leaves the directory complete.
    uint16_t fWithout = 0;        // a tag left out
    size_t fKeep = 0;             // bytes kept of the file (0: all)
    uint32_t fSeed = 0;

    // The same arguments and seed give the same value, which lets Plane predict what Build wrote.
    // An 8-bit sample is the high byte of the 16-bit one at that place.
    uint16_t Sample(uint32_t x, uint32_t y, uint32_t s) const
    {
        // Unsigned arithmetic wraps modulo 2^32, and the high bits are used because the
        // multiplication mixes them best. With all arguments and the seed 0, v is 0x9E3779B1,
        // giving 0x9E37 at 16 bits and 0x9E at 8.
        const uint32_t v = (x * 7919u + y * 104729u + s * 31u + fSeed * 977u + 1u) * 2654435761u;
        return fBits == 8 ? uint16_t(v >> 24) : uint16_t(v >> 16);
    }
    // Channel s as the document holds it: big-endian samples, inverted for CMYK.
    std::vector<uint8_t> Plane(uint32_t s) const
    {
        std::vector<uint8_t> bytes;
        const bool invert = fPhotometric == 5;
        for (uint32_t y = 0; y < fHeight; ++y)
            for (uint32_t x = 0; x < fWidth; ++x) {
                // The complement is taken in int and cut back by the cast: 0x9E37 becomes 0x61C8.
                // An 8-bit 0x9E becomes 0xFF61, of which only the low byte 0x61 is stored below.
                const uint16_t v = uint16_t(invert ? ~Sample(x, y, s) : Sample(x, y, s));
                if (fBits == 16)
                    bytes.push_back(uint8_t(v >> 8));
                bytes.push_back(uint8_t(v));
            }
        return bytes;
    }
    // Places everything first and writes second, because the strip offsets depend on the
    // directory's size. The default picture has 9 entries ending at byte 122, three bit depths in
    // 122 to 127, and 36 bytes of pixels from 128, 164 bytes in all.
    std::vector<uint8_t> Build() const
    {
        std::vector<uint8_t> out;
        // Writes the low bytes of value at a position in the file's byte order, growing the buffer
        // when needed.
        const auto put = [&](size_t at, uint32_t value, int bytes) {
            if (out.size() < at + size_t(bytes))
                out.resize(at + size_t(bytes));
            for (int i = 0; i < bytes; ++i)
                out[at + size_t(i)] = uint8_t(fBigEndian ? value >> (8 * (bytes - 1 - i)) : value >> (8 * i));
        };
        struct sEntry {
            uint16_t fTag, fType;
            uint32_t fCount;
            std::vector<uint32_t> fValues;
        };
        const uint32_t rowBytes = fWidth * fSamples * fBits / 8;
        // Rounded up, so there can be fewer strips than asked for: 5 rows over 4 strips give 2
        // rows each, stored as strips of 2, 2 and 1.
        const uint32_t rowsPer = (fHeight + fStrips - 1) / fStrips;
        std::vector<uint32_t> counts;
        for (uint32_t row = 0; row < fHeight; row += rowsPer)
            counts.push_back(std::min(rowsPer, fHeight - row) * rowBytes);
        // Entries stand in ascending tag order, as TIFF requires. The strip offsets (273) are
        // zeros for now; only their count matters until the layout is known.
        std::vector<sEntry> entries = {
            {256, 4, 1, {fWidth}},
            {257, 4, 1, {fHeight}},
            {258, 3, fSamples, std::vector<uint32_t>(fSamples, fBits)},
            {259, 3, 1, {fCompression}},
            {262, 3, 1, {fPhotometric}},
            {273, 4, uint32_t(counts.size()), std::vector<uint32_t>(counts.size())},
            {277, 3, 1, {fSamples}},
            {278, 4, 1, {rowsPer}},
            {279, 4, uint32_t(counts.size()), counts},
        };
        // Must come before the layout, since each entry removed moves everything after the
        // directory 12 bytes forward.
        std::erase_if(entries, [&](const sEntry& e) { return e.fTag == fWithout; });
        const size_t directoryEnd = 8 + 2 + entries.size() * 12 + 4;
        // Values that do not fit their entry follow the directory; then the strips.
        size_t at = directoryEnd;
        std::vector<size_t> valuesAt(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint32_t each = entries[i].fType == 3 ? 2 : 4;
            // An entry has 4 bytes for its values: two shorts stay inside, three take 6 bytes and
            // move out.
            if (entries[i].fCount * each > 4) {
                valuesAt[i] = at;
                at += entries[i].fCount * each;
            }
        }
        std::vector<uint32_t> offsets(counts.size());
        std::vector<size_t> order(counts.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = fDecreasing ? order.size() - 1 - i : i;
        // Walks the strips in storage order but records offsets by strip number, so the table
        // still lists the top strip first when fDecreasing is set. The gap byte also follows the
        // strip stored last.
        for (const size_t strip : order) {
            offsets[strip] = uint32_t(at);
            at += counts[strip] + (fGap ? 1 : 0);
        }
        for (auto& e : entries)
            if (e.fTag == 273)
                e.fValues = offsets;
        // Fills with zeros, which supplies the gap bytes, the unused part of short values and the
        // closing next-directory offset, where 0 means there is none.
        out.resize(at);
        out[0] = out[1] = fBigEndian ? 'M' : 'I';
        put(2, 42, 2);
        put(4, 8, 4);
        put(8, uint32_t(entries.size()), 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            const sEntry& e = entries[i];
            const size_t entry = 10 + i * 12;
            const int each = e.fType == 3 ? 2 : 4;
            put(entry, e.fTag, 2);
            put(entry + 2, e.fType, 2);
            put(entry + 4, e.fCount, 4);
            // Zero in valuesAt marks values kept inside the entry; no outside value can start
            // there, as the header does.
            const size_t base = valuesAt[i] ? valuesAt[i] : entry + 8;
            if (valuesAt[i])
                put(entry + 8, uint32_t(valuesAt[i]), 4);
            for (size_t v = 0; v < e.fValues.size(); ++v)
                put(base + v * size_t(each), e.fValues[v], each);
        }
        // Pixels, interleaved, in the file's byte order.
        uint32_t row = 0;
        // Strips are visited from top to bottom wherever they are stored, so row keeps counting
        // picture rows across them.
        for (size_t strip = 0; strip < counts.size(); ++strip) {
            size_t p = offsets[strip];
            for (uint32_t r = 0; r < counts[strip] / rowBytes; ++r, ++row)
                for (uint32_t x = 0; x < fWidth; ++x)
                    for (uint32_t s = 0; s < fSamples; ++s) {
                        put(p, Sample(x, row, s), fBits / 8);
                        p += fBits / 8;
                    }
        }
        // Cut last, so the directory still describes strips beyond the new end. A value above the
        // full size pads with zeros instead.
        if (fKeep)
            out.resize(fKeep);
        return out;
    }
};

// The document as the independent reader sees it: lines of "key value ...".
inline constexpr const char* kPsdReader = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
p = 0
def take(fmt):
    global p
    v = struct.unpack_from('>' + fmt, data, p)
    p += struct.calcsize('>' + fmt)
    return v if len(v) > 1 else v[0]
def word(text):
    return text.replace(' ', '_') or '-'
def say(*words):
    print(' '.join(str(w) for w in words))
if data[:4] != b'8BPS':
    say('error signature'); sys.exit(0)
p = 4
version = take('H'); p += 6
channels, height, width, depth, mode = take('HIIHH')
say('header', version, channels, height, width, depth, mode)
skip = take('I'); p += skip                      # colour mode data
length = take('I'); start = p
while p < start + length:
    if data[p:p + 4] != b'8BIM':
        say('error resource', p); break
    p += 4
    rid = take('H'); n = data[p]; name = data[p + 1:p + 1 + n].decode('latin-1'); p += 1 + n + ((1 + n) & 1)
    size = take('I'); body = data[p:p + size]; p += size + (size & 1)
    say('resource', rid, word(name), size, body.hex() or '-')
say('resources_exact', int(p == start + length))
p = start + length
length = take('I'); start = p
if length:
    info = take('I'); infostart = p
    count = abs(struct.unpack_from('>h', data, p)[0]); p += 2
    layers = []
    for i in range(count):
        top, left, bottom, right = take('iiii')
        n = take('H')
        chans = [take('hI') for k in range(n)]
        blend = data[p:p + 8].decode('latin-1'); p += 8
        opacity, clipping, flags, filler = data[p:p + 4]; p += 4
        extra = take('I'); extrastart = p
        skip = take('I'); p += skip              # layer mask data
        ranges = take('I'); rangebytes = data[p:p + ranges].hex(); p += ranges
        n = data[p]; name = data[p + 1:p + 1 + n].decode('latin-1')
        namebytes = extrastart + extra - p
        say('layer', i, top, left, bottom, right, blend, opacity, ranges, rangebytes, word(name), namebytes,
            ','.join('%d:%d' % c for c in chans))
        p = extrastart + extra
        layers.append(chans)
    for i, chans in enumerate(layers):
        for cid, clen in chans:
            compression = take('H'); body = data[p:p + clen - 2]; p += clen - 2
            say('channel', i, cid, compression, body.hex())
    if (p - infostart) & 1:
        p += 1                                   # the pad that keeps the layer info even
    say('layerinfo_exact', int(p == infostart + info))
    p = infostart + info
    skip = take('I'); p += skip                  # global layer mask
say('layers_exact', int(p == start + length))
p = start + length
compression = take('H')
plane = width * height * depth // 8
say('composite', compression, int(len(data) - p == channels * plane),
    ' '.join(data[p + c * plane:p + (c + 1) * plane].hex() for c in range(channels)))
)PY";

// Each line is split into fields with the key at index 0. fError is set only when the script
// itself fails, for instance on a truncated document; a wrong signature or resource marker arrives
// as a line with the key "error".
struct sPsdRead {
    std::vector<std::vector<std::string>> fLines;
    std::string fError;

    std::vector<std::vector<std::string>> All(const std::string& key) const
    {
        std::vector<std::vector<std::string>> found;
        for (const auto& line : fLines)
            if (!line.empty() && line[0] == key)
                found.push_back(line);
        return found;
    }
    // Gives an empty vector when the key is absent and also when it is repeated, so check the size
    // before indexing.
    std::vector<std::string> One(const std::string& key) const
    {
        const auto found = All(key);
        return found.size() == 1 ? found[0] : std::vector<std::string>{};
    }
};

inline sPsdRead ReadPsd(const std::string& path)
{
    sPsdRead read;
    const sCommandResult result = RunPythonScript(kPsdReader, "'" + path + "'");
    if (result.fStatus != 0) {
        read.fError = result.fOutput;
        return read;
    }
    std::istringstream lines(result.fOutput);
    for (std::string line; std::getline(lines, line);) {
        // Splitting at whitespace keeps field positions stable because the script writes spaces in
        // names as underscores and empty names as "-".
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        read.fLines.push_back(fields);
    }
    return read;
}

// Lower case, two digits a byte, matching python's hex(): 0x9E 0x37 gives "9e37". Empty input
// gives an empty string, where the reader prints "-" for an empty resource.
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// psd-tools' view of a document: "size W H DEPTH LAYERS", then "layer NAME PLANE..." per layer
// and "composite PLANE...", each plane the channel's samples in hex, 16-bit ones big-endian.
inline constexpr const char* kPsdToolsReader = R"PY(
import sys, numpy
from psd_tools import PSDImage
psd = PSDImage.open(sys.argv[1])
top = float(2 ** psd.depth - 1)
def planes(array):
    values = numpy.round(array * top).astype('>u2' if psd.depth == 16 else 'u1')
    return ' '.join(values[:, :, c].tobytes().hex() for c in range(values.shape[2]))
print('size', psd.width, psd.height, psd.depth, len(psd))
for layer in psd:
    print('layer', layer.name, planes(layer.numpy('color')))
print('composite', planes(psd.numpy('color')))
)PY";

// Whether psd-tools is importable by the system's python.
inline bool HasPsdTools()
{
    // An import that raises ends python with a nonzero status, so a package that is present but
    // fails to load counts as absent.
    return RunCommand(std::string(kSystemPython) + " -c 'import psd_tools'").fStatus == 0;
}
