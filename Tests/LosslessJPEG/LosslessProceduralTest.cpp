// The procedural codec's decoder (through the read callback, in pieces of any size), its
// predictor trial against a model of optimal tables written from the JPEG standard, and its row
// helpers.
#include "ExternalProgram.h"
#include "LibRawDecode.h"
#include "LosslessStreamSupport.h"
#include "MiniDng.h"
#include "ULosslessHuffEncode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {
// The codec's callbacks are plain function pointers and take no context argument, so the bytes
// they deliver and collect have to live in globals. Decode refills the source and rewinds the
// position for a run. The piece generator is not reseeded, so the sizes handed out depend on the
// decodes that ran earlier in the process.
std::vector<uint8_t> gSource;
size_t gSourcePosition = 0;
std::mt19937 gPieces(1);
std::vector<uint8_t> gWrittenStream;

// Hands out the source in pieces of random sizes.
int32_t ReadPieces(uint8_t* buffer, int32_t length, int32_t* status)
{
    // The smallest of three limits wins: what is left, what the caller has room for, and a random
    // 1 to 5000. With 100 bytes left, room for 4096 and a draw of 700, the piece is 100. Once the
    // source is used up the first limit is 0, so the return value 0 marks the end of the data.
    const size_t n = std::min({gSource.size() - gSourcePosition, size_t(length), size_t(1 + gPieces() % 5000)});
    std::memcpy(buffer, gSource.data() + gSourcePosition, n);
    gSourcePosition += n;
    return int32_t(n);
}

// Appends, since the encoder may deliver its stream in several pieces; ProceduralEncode clears the
// vector beforehand.
int32_t Collect(const uint8_t* data, int32_t length)
{
    gWrittenStream.insert(gWrittenStream.end(), data, data + length);
    return 0;
}

// What one decoding run leaves behind: the return code, the destination, and the text it wrote to
// stderr, which the failure tests search.
struct sProcedural {
    int32_t fResult = 0;
    std::vector<uint16_t> fSamples;
    std::string fMessages;
};

// The destination holds the given number of samples, while capacity is what the decoder is told; a
// negative capacity means the two agree. Claiming less than the real size lets a test see a
// forbidden write in fSamples instead of corrupting memory.
sProcedural Decode(const std::vector<uint8_t>& stream, size_t samples, int64_t capacity = -1)
{
    // Taken before the globals and callbacks are set and held until the return, because the run
    // depends on both staying as they are.
    CLosslessHuffEncodeLock lock;
    gSource = stream;
    gSourcePosition = 0;
    SetLosslessJpegCallbacks(ReadPieces, nullptr);
    sProcedural d;
    // Zeros make an untouched destination recognisable, which the check on a too small capacity
    // relies on.
    d.fSamples.assign(samples, 0);
    testing::internal::CaptureStderr();
    d.fResult = DecodeLosslessJpeg(d.fSamples.data(), capacity < 0 ? int64_t(samples) : capacity);
    d.fMessages = testing::internal::GetCapturedStderr();
    return d;
}

// Runs the procedural encoder with Collect as its sink and returns a copy, so a later encode that
// clears the global leaves the result intact. A failure is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::vector<uint8_t> ProceduralEncode(const std::vector<uint16_t>& image, int32_t x, int32_t y, int32_t nf)
{
    CLosslessHuffEncodeLock lock;
    gWrittenStream.clear();
    SetLosslessJpegCallbacks(nullptr, Collect);
    EXPECT_EQ(EncodeLosslessJpeg(image.data(), x, y, nf), 0);
    return gWrittenStream;
}

// Works on its own copy of the stream: erases bytes at the offset, then inserts the new ones
// there. With erase equal to the number of new bytes this overwrites and later offsets hold; with
// erase 0 it inserts a segment and shifts the rest. Offset plus erase must not exceed the stream's
// size.
std::vector<uint8_t> Edited(std::vector<uint8_t> s, size_t at, std::vector<uint8_t> bytes, size_t erase = 0)
{
    s.erase(s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(at + erase));
    s.insert(s.begin() + std::ptrdiff_t(at), bytes.begin(), bytes.end());
    return s;
}

// A writer of standard streams with a given table instead of the default one.
class CTableWriter : public CLosslessJpegWriter {
public:
    CTableWriter(int32_t x, int32_t y, uint16_t* samples, int32_t predictor, const sHuffmanTable& table)
        : CLosslessJpegWriter(x, y, samples, predictor, 1), fTable(table)
    {
    }
    // Installs the given table in place of whatever the base class would build, so a stream can be
    // written with the table that the predictor trial computed.
    void BuildHuffmanTable() override
    {
        fHuffmanTables.front() = fTable;
        // Difference categories run from 0 to 16, hence 17 entries: a lookup by category stays
        // inside the vector even if the table's highest symbol is lower.
        fHuffmanTables.front().fBySymbol.resize(17);   // categories that never occur have no code
    }

private:
    sHuffmanTable fTable;
};

// One predictor's line of model output. fBits holds the number of codes of length 1 to 16, and
// fValues the symbols in code order, so its size is the sum of fBits.
struct sModelLine {
    int64_t fTotal = 0;
    std::vector<int32_t> fBits, fValues;
};

// The model's tables and choice for the listed predictors.
bool RunModel(const std::vector<uint16_t>& image, int32_t x, int32_t y, const std::vector<int32_t>& listed,
              std::map<int32_t, sModelLine>& lines, int32_t& chosen)
{
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/zr-trial-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    // The descriptor has served its purpose by creating the file; the stream below opens it again
    // by name.
    close(fd);
    {
        // The enclosing block closes and flushes the file before the model's process reads it.
        std::ofstream file(name);
        file << x << ' ' << y << " 1\n";
        for (int32_t p : listed)
            file << p << ' ';
        file << '\n';
        for (uint16_t v : image)
            file << v << '\n';
    }
    const sCommandResult result = RunCommand(std::string(kSystemPython) + " '" ZR_TRIAL_MODEL "' " + name);
    // Removed before the status is looked at, so a failed run leaves no file behind either.
    std::remove(name);
    if (result.fStatus != 0)
        return false;
    std::istringstream in(result.fOutput);
    std::string word;
    // A line starts either with "chosen" and the winner, or with a predictor number followed by
    // its total, 16 counts, a bar and the symbols. Other leading words would make stoi throw.
    while (in >> word) {
        if (word == "chosen") {
            in >> chosen;
            continue;
        }
        sModelLine& line = lines[std::stoi(word)];
        in >> line.fTotal;
        for (int i = 0; i < 16; ++i) {
            int32_t b;
            in >> b;
            line.fBits.push_back(b);
        }
        in >> word;                              // "|"
        // The output does not state how many symbols follow; it is the sum of the counts. Counts
        // of 1, 1 and then zeros mean two symbols.
        int32_t count = 0;
        for (int32_t b : line.fBits)
            count += b;
        for (int i = 0; i < count; ++i) {
            int32_t v;
            in >> v;
            line.fValues.push_back(v);
        }
    }
    return true;
}
}   // namespace

TEST(LosslessProcedural, DecodesTheEncodersAndTheReaderClassesStreams)
{
    const struct {
        const char* fWhat;
        int32_t fX, fY, fNf, fPredictor, fRestartRows;
        // Picks the encoder. For the procedural one, the predictor and restart columns are not
        // passed on and just describe the case.
        bool fProcedural;
    } cases[] = {
        {"procedural predictor 6", 300, 9, 1, 6, 0, true},
        {"procedural predictor 6, two components", 61, 7, 2, 6, 0, true},
        {"selection 8", 600, 6, 1, 8, 0, false},
        {"selection 8, three components", 34, 4, 3, 8, 0, false},
        {"predictor 1, restarts every row", 40, 7, 1, 1, 1, false},
        {"predictor 4, three components, restarts every 2 rows", 21, 9, 3, 4, 2, false},
        {"predictor 7", 77, 5, 1, 7, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::vector<uint16_t> image = MakeImage(eImage::kRandom, c.fX, c.fY, c.fNf, uint32_t(c.fX));
        const std::vector<uint8_t> stream = c.fProcedural ? ProceduralEncode(image, c.fX, c.fY, c.fNf)
                                                          : EncodeImage(image, c.fX, c.fY, c.fPredictor, c.fNf, c.fRestartRows);
        const sProcedural d = Decode(stream, image.size());
        EXPECT_EQ(d.fResult, 0) << d.fMessages;
        EXPECT_EQ(d.fSamples, image);
    }
}

TEST(LosslessProcedural, HeaderFailuresGiveTheirMessages)
{
    const int32_t x = 16, y = 6;
    const std::vector<uint16_t> image = MakeImage(eImage::kGradient, x, y, 1, 5);
    const std::vector<uint8_t> standard = EncodeImage(image, x, y, 1, 1);
    // Offsets: SOF3 2 (sampling at 13), DHT 15 (class and id at 19), SOS 53 (length 55, Ns 57,
    // component 58, its tables 59).
    ASSERT_EQ(standard[53], 0xFF);
    ASSERT_EQ(standard[54], 0xDA);
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fStream;
        // Needs to occur somewhere in the captured stderr, not to equal it.
        const char* fMessage;
    } cases[] = {
        {"not SOI", Edited(standard, 1, {0xD9}, 1), "Not a JPEG file\n"},
        {"2 x 1 sampling", Edited(standard, 13, {0x21}, 1), "Error: Downsampling is not supported.\n"},
        {"a bogus frame length", Edited(standard, 5, {0x0C}, 1), "Bogus SOF length"},
        {"precision 17", Edited(standard, 6, {17}, 1), "Unsupported JPEG data precision"},
        {"an empty frame", Edited(standard, 9, {0, 0}, 2), "Empty JPEG image (DNL not supported)"},
        {"a table of class 1", Edited(standard, 19, {0x10}, 1),
         "Huffman table for lossless JPEG is not defined.\nBogus DHT index 16"},
        {"table number 5", Edited(standard, 19, {0x05}, 1), "Bogus DHT index 5"},
        {"DHT counts over 256", Edited(standard, 20, {0xFF, 0xFF}, 2), "Bogus DHT counts"},
        {"a DRI of length 5", Edited(standard, 2, {0xFF, 0xDD, 0x00, 0x05, 0x00, 0x10, 0x00}), "Bogus length in DRI"},
        {"a bogus scan length", Edited(standard, 56, {0x09}, 1), "Bogus SOS length"},
        {"an unknown scan component", Edited(standard, 58, {0x07}, 1), "Invalid component number in SOS"},
        {"an undefined table", Edited(standard, 59, {0x10}, 1), "Error: Use of undefined Huffman table\n"},
        {"an unsupported frame", Edited(standard, 3, {0xC2}, 1), "Unsupported SOF marker type 0xc2"},
        {"an unexpected marker", Edited(standard, 53, {0xFF, 0xD8}), "Unexpected marker 0xd8"},
        {"EOI before the scan", Edited(standard, 53, {0xFF, 0xD9}), ""},
        {"the data end in the headers", std::vector<uint8_t>(standard.begin(), standard.begin() + 40), ""},
        {"a wrong restart marker", [&] {
             std::vector<uint8_t> s = EncodeImage(image, x, y, 1, 1, 2);
             // Entropy-coded data has a zero byte stuffed after 0xFF, so the pair FF D0 found
             // there is a real restart marker. Restart numbering begins at D0, which makes D3 out
             // of sequence.
             for (size_t i = 60; i + 1 < s.size(); ++i)
                 if (s[i] == 0xFF && s[i + 1] == 0xD0) {
                     s[i + 1] = 0xD3;
                     break;
                 }
             return s;
         }(), "Error: Corrupt JPEG data.  Exiting...\n"},
        {"data that end inside the rows", std::vector<uint8_t>(standard.begin(), standard.end() - 60), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const sProcedural d = Decode(c.fStream, image.size());
        EXPECT_NE(d.fResult, 0);
        EXPECT_NE(d.fMessages.find(c.fMessage), std::string::npos) << d.fMessages;
    }
    // A DQT is passed over with its message.
    const sProcedural dqt = Decode(Edited(standard, 2, {0xFF, 0xDB, 0x00, 0x05, 0x00, 1, 2}), image.size());
    // The inserted segment's length of 5 covers its two length bytes and three more. The decoder
    // has to skip just that much to find the frame header, which the intact samples confirm.
    EXPECT_EQ(dqt.fResult, 0);
    EXPECT_NE(dqt.fMessages.find("Not a lossless JPEG file.\n"), std::string::npos);
    EXPECT_EQ(dqt.fSamples, image);
    // A destination too small for the frame is not written at all.
    const sProcedural small = Decode(standard, image.size(), int64_t(image.size()) - 1);
    EXPECT_NE(small.fResult, 0);
    // The vector has room for the whole frame and only the claimed capacity is one short, so a
    // partly written image would show up as nonzero samples.
    EXPECT_EQ(small.fSamples, std::vector<uint16_t>(image.size(), 0));
}

TEST(LosslessProcedural, ABadCodeIsDifferenceZero)
{
    // Predictor 1, one row of 3: sixteen 1-bits match no code of the default table (its longest,
    // category 16, is 11111111110) and are passed over; then twice category 1 (111100) with
    // the bit 1; then 1-bits of padding.
    std::vector<uint8_t> stream = StandardHeader(3, 1, 1, 1);
    // Without the stuffed zeros, FF FF gives the sixteen 1-bits. F3 E7 is 11110011 11100111, which
    // splits into 111100 1, 111100 1 and the padding 11.
    const std::vector<uint8_t> data = Hex("FF 00 FF 00 F3 E7");
    stream.insert(stream.end(), data.begin(), data.end());
    stream.insert(stream.end(), {0xFF, 0xD9});
    const sProcedural d = Decode(stream, 3);
    // A bad code is reported on stderr but does not fail the decode.
    EXPECT_EQ(d.fResult, 0);
    EXPECT_NE(d.fMessages.find("Corrupt JPEG data: bad Huffman code"), std::string::npos);
    // The first sample is predicted as 32768 and gets difference 0; the two codes of category 1
    // with bit 1 then add 1 apiece to the left neighbour.
    EXPECT_EQ(d.fSamples, (std::vector<uint16_t>{32768, 32769, 32770}));
}

TEST(LosslessProcedural, TrialAgreesWithTheModelOfOptimalTables)
{
    const int32_t x = 48, y = 30;
    std::mt19937 random(3);
    std::vector<uint16_t> rows(size_t(x) * y), columns(size_t(x) * y), noise(size_t(x) * y), mosaic(size_t(x) * y);
    for (int32_t r = 0; r < y; ++r)
        for (int32_t c = 0; c < x; ++c) {
            const size_t i = size_t(r) * x + c;
            rows[i] = uint16_t(1000 + 37 * r);       // one value along each row: from the left is exact
            columns[i] = uint16_t(1000 + 37 * c);    // one value down each column: from above is exact
            noise[i] = uint16_t(random());
            // The row and column terms simply add up, so predictor 4 (left plus above minus upper
            // left) cancels them and leaves just the noise. The left neighbour is off by 520 or
            // -480 before noise, and the one above by about 6000, so the predictors differ clearly
            // in cost.
            mosaic[i] = uint16_t(((r & 1) ? 3000 : 9000) + ((c & 1) ? 500 : 0) + 20 * c + 11 * r + random() % 64);
        }
    const struct {
        const char* fWhat;
        const std::vector<uint16_t>& fImage;
        std::vector<int32_t> fListed;
        int32_t fExpected;                       // 0: whatever the model chooses
    } cases[] = {
        {"rows of one value", rows, {1, 2, 3, 4, 5, 6, 7}, 1},
        {"columns of one value", columns, {1, 2, 3, 4, 5, 6, 7}, 2},
        {"noise", noise, {1, 2, 3, 4, 5, 6, 7}, 0},
        {"a mosaic, three predictors in one pass each", mosaic, {6, 2, 7}, 0},
        {"a mosaic, all seven", mosaic, {7, 6, 5, 4, 3, 2, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Fresh for each case, because RunModel appends to the vectors in the map and a reused one
        // would mix two cases' counts.
        std::map<int32_t, sModelLine> model;
        int32_t chosen = 0;
        ASSERT_TRUE(RunModel(c.fImage, x, y, c.fListed, model, chosen)) << "python3 must be installed";
        sLosslessPredictorTrial trial;
        // The selection outlives this call and governs later trials, which is why the test ends by
        // restoring all seven.
        ASSERT_EQ(SetLosslessJpegPredictors(c.fListed.data(), int32_t(c.fListed.size())), 0);
        ASSERT_EQ(TryLosslessJpegPredictors(c.fImage.data(), x, y, 1, nullptr, trial), 0);
        EXPECT_EQ(trial.fPredictor, chosen);
        if (c.fExpected)
            EXPECT_EQ(trial.fPredictor, c.fExpected);
        for (int32_t p : c.fListed) {
            SCOPED_TRACE(p);
            const sHuffmanTable& t = trial.fTables[p];
            // Counts, symbol order and total are compared separately: two different tables can
            // reach the same total, so agreement on the cost alone would prove little.
            EXPECT_EQ(std::vector<int32_t>(t.fBits, t.fBits + 16), model[p].fBits);
            std::vector<int32_t> values;
            for (const sHuffmanCode& code : t.fCodes)
                values.push_back(code.fSymbol);
            EXPECT_EQ(values, model[p].fValues);
            EXPECT_EQ(trial.fTotalBits[p], model[p].fTotal);
        }
        // A stream with the winner's table decodes in both our readers and in LibRaw.
        std::vector<uint16_t> image = c.fImage;
        // The writer takes a pointer to non-const samples, so it gets a copy; the decoded results
        // are compared with the untouched original.
        CTableWriter writer(x, y, image.data(), trial.fPredictor, trial.fTables[trial.fPredictor]);
        std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
        const int32_t length = writer.Encode(stream.data(), int32_t(stream.size()));
        ASSERT_GT(length, 0);
        stream.resize(size_t(length));
        EXPECT_EQ(DecodeWithRandomBlocks(stream, x, y, 1, 5).fSamples, c.fImage);
        EXPECT_EQ(Decode(stream, c.fImage.size()).fSamples, c.fImage);
        // The bare stream is wrapped in a small DNG held in memory, so that LibRaw, a decoder
        // independent of this project, can open it.
        const std::vector<uint8_t> dng = MakeMiniDng(uint32_t(x), uint32_t(y), stream);
        const sLibRawImage libraw = DecodeWithLibRaw("", &dng);
        EXPECT_EQ(libraw.fSamples, c.fImage) << libraw.fError;
    }
    const int32_t all[7] = {1, 2, 3, 4, 5, 6, 7};
    SetLosslessJpegPredictors(all, 7);
}

TEST(LosslessProcedural, TrialFailsOnCodesOverThirtyTwoBitsAndDumpsExactly)
{
    // Counts of powers of two make every merge take the tree so far: 40 symbols need a code of
    // 40 bits.
    int64_t counts[256] = {};
    // The pseudo-symbol of count 1 joins the first count 1 to make 2, that joins the count 2 to
    // make 4, and so on. The 41 leaves form a chain 40 deep. The last count is 2 to the 39th, so
    // the shift must be done in 64 bits.
    for (int i = 0; i < 40; ++i)
        counts[i] = int64_t(1) << i;
    sHuffmanTable table;
    testing::internal::CaptureStderr();
    EXPECT_NE(MakeOptimalLosslessTable(counts, table), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Huffman code size table overflow: codesize["), std::string::npos);

    // The dump of one predictor on a flat image: categories 0 and 15 (32768 - 1000 first).
    const std::vector<uint16_t> flat(64, 1000);
    const int32_t one[1] = {2};
    ASSERT_EQ(SetLosslessJpegPredictors(one, 1), 0);
    char name[] = "/tmp/zr-dump-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so the fclose below closes both and flushes the text
    // before it is read back.
    FILE* dump = fdopen(fd, "w");
    sLosslessPredictorTrial trial;
    ASSERT_EQ(TryLosslessJpegPredictors(flat.data(), 8, 8, 1, dump, trial), 0);
    std::fclose(dump);
    std::ifstream in(name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(name);
    // Symbols 0 (63 times), 15 (once) and the pseudo-symbol: 0 gets 1 bit, 15 gets 2.
    std::string expected = " 0:  0 Val: 0\n 1:  1 Val:15\n 2:  1 Val: 0\n";
    for (int i = 3; i < 17; ++i)
        expected += (i < 10 ? " " : "") + std::to_string(i) + ":  0 Val: 0\n";
    // 63 zero differences cost 1 bit apiece, and the first sample costs its 2-bit code plus 15
    // extra bits: 63 + 17 = 80.
    expected += "PSV 2 Total bits: 80\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(trial.fPredictor, 2);
    const int32_t all[7] = {1, 2, 3, 4, 5, 6, 7};
    SetLosslessJpegPredictors(all, 7);
    // An empty list is refused, and so is selection 8 below, even though the decoder reads streams
    // that use it.
    EXPECT_NE(SetLosslessJpegPredictors(all, 0), 0);
    const int32_t eight[1] = {8};
    EXPECT_NE(SetLosslessJpegPredictors(eight, 1), 0);
}

TEST(LosslessProcedural, RowHelpers)
{
    // Rows come first here and in CopyLosslessRows, whereas PrintLosslessSamples below takes the
    // width first.
    uint16_t** rows = AllocateLosslessRows(3, 4);
    ASSERT_NE(rows, nullptr);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            rows[r][c] = uint16_t(r * 10 + c);
    std::vector<uint16_t> copied(12);
    CopyLosslessRows(rows, 3, 4, copied.data());
    EXPECT_EQ(copied, (std::vector<uint16_t>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
    FreeLosslessRows(rows);
    testing::internal::CaptureStdout();
    // Two of the three copied rows are asked for, so the output must stop before 20. The copy is
    // the test's own vector and remains valid after the rows are freed.
    PrintLosslessSamples(copied.data(), 4, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0 1 2 3\n10 11 12 13\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(AllocateLosslessRows(0, 4), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not enough memory for mcuTable\n");
}
