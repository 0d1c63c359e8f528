// The records of a camera back's card: blocks in the back's pair-swapped layout written by
// StorageRecordsModel.py and decoded field by field against the script's own decoding, the edge
// cases of the decoding, the date, the keyed forms (read by python3's plistlib) and a record made
// from a capture's values.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "StorageFixtures.h"
#include "UKeyCoderMac.h"
#include "UPlistXml.h"
#include "UStream.h"
#include "UX12_ImageData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const CStorageFixtures& Fixtures()
{
    const CStorageFixtures& fixtures = CStorageFixtures::Get();
    EXPECT_TRUE(fixtures.IsMade()) << fixtures.Output();
    return fixtures;
}

template <class T> std::vector<double> Numbers(const T* values, int32_t count)
{
    return std::vector<double>(values, values + count);
}

// The decoded values of a record under the names the script uses.
std::map<std::string, std::vector<double>> Fields(const CX12_ImageData& r)
{
    const CX12_Date date = r.GetDate();
    float gains[3], matrix[9];
    r.GetGainsRaw(gains);
    r.GetColorMatrixRaw(matrix);
    uint16_t levels[32];
    r.GetLevelTable(levels);
    return {
        {"version", {double(r.GetRecordVersion())}},
        {"sequence", {double(r.GetSequence())}},
        {"dirid", {double(r.GetDirID())}},
        {"imageid", {double(r.GetImageID())}},
        {"dataloc", {double(r.GetDataLoc())}},
        {"shot", {double(r.GetShotIndex())}},
        {"date", {double(date.fYear), double(date.fMonth), double(date.fDay), double(date.fHour), double(date.fMinute),
                  double(date.fSecond)}},
        {"ctrlsn", {double(r.GetCtrlSN())}},
        {"backsn", {double(r.GetBackSN())}},
        {"ccdsn", {double(r.GetCCDSN())}},
        {"storage", {double(r.GetStorageValue1()), double(r.GetStorageValue2()), double(r.GetStorageValue3()),
                     double(r.GetStorageValue4())}},
        {"firmware", Numbers(r.GetFirmwareVersion(), 4)},
        {"body", {double(r.GetCameraBodyType())}},
        {"ccdtype", {double(r.GetCCDType())}},
        {"temps", {r.GetTemperature(false), r.GetTemperature(true)}},
        {"aperture", {double(r.GetApertureCode())}},
        {"exposure", {double(r.GetExposureCode())}},
        {"exposurems", {double(r.GetExposureMilliseconds())}},
        {"integrationms", {double(r.GetIntegrationMilliseconds())}},
        {"rotation", {r.GetRotation()}},
        {"flags", {double(r.GetStorageFlags())}},
        {"timing6", {double(r.GetTimingValue6())}},
        {"geometry", {double(r.GetWidth()), double(r.GetHeight()), double(r.GetLeftBorder()), double(r.GetTopBorder()),
                      double(r.GetRightBorder()), double(r.GetBottomBorder())}},
        {"levels", Numbers(levels, 32)},
        {"kind", {double(r.GetPreviewKind())}},
        {"decimation", {double(r.GetPreviewDecimation())}},
        {"previewsize", {double(r.GetPreviewWidth(false)), double(r.GetPreviewHeight(false))}},
        {"extrarows", {double(r.GetPreviewExtraRows())}},
        {"iso", {r.GetISO()}},
        {"ctcode", {double(r.GetColorTemperatureCode())}},
        {"gains", Numbers(gains, 3)},
        {"matrix", Numbers(matrix, 9)},
        {"derived", Numbers(r.GetDerivedMatrix(), 9)},
        {"timing", {double(r.GetTimingValue2()), double(r.GetTimingValue3()), double(r.GetTimingValue4()),
                    double(r.GetTimingValue5())}},
        {"backmodel", {double(r.GetBackModel())}},
        {"backextra", {double(r.GetBackModelExtra())}},
    };
}

void ExpectDecodedAsTheScript(const CX12_ImageData& record, const sJsonValue& expected, const std::string& name)
{
    for (const auto& [field, actual] : Fields(record)) {
        const sJsonValue& value = expected[field];
        const std::vector<double> wanted = value.fItems.empty() ? std::vector<double>{value.fNumber} : value.Numbers();
        ASSERT_EQ(actual.size(), wanted.size()) << name << " " << field;
        for (size_t i = 0; i < actual.size(); ++i)
            EXPECT_NEAR(actual[i], wanted[i], 1e-6 * std::max(1.0, std::fabs(wanted[i]))) << name << " " << field << "[" << i << "]";
    }
    EXPECT_STREQ(record.GetImageNamePtr(), expected["name"].fText.c_str()) << name;
    EXPECT_STREQ(record.GetSoftwareText(), expected["software"].fText.c_str()) << name;
    const std::vector<double> preview = expected["preview"].Numbers();
    const uint32_t rows = uint32_t(record.GetPreviewHeight(false)) + 2u * record.GetPreviewExtraRows();
    if (preview.empty()) {
        EXPECT_EQ(record.GetPreviewPixels(), nullptr) << name;
    } else {
        ASSERT_NE(record.GetPreviewPixels(), nullptr) << name;
        ASSERT_EQ(uint64_t(record.GetPreviewWidth(false)) * rows * 3, preview.size()) << name;
        EXPECT_EQ(Numbers(record.GetPreviewPixels(), int32_t(preview.size())), preview) << name;
    }
}

// Unpacks from a heap block of exactly the given length, so that a read past it is caught.
bool UnpackExactly(CX12_ImageData& record, const std::vector<uint8_t>& bytes, size_t length, bool headerOnly = false)
{
    const std::unique_ptr<uint8_t[]> block(new uint8_t[length]);
    std::memcpy(block.get(), bytes.data(), std::min(length, bytes.size()));
    return record.Unpack(block.get(), uint32_t(length), headerOnly);
}

// A coder that fails at one key, as a damaged record's coder may.
class CFailingCoder : public CKeyCoderMac {
public:
    explicit CFailingCoder(std::shared_ptr<tPlistDictionary> dictionary = nullptr) : CKeyCoderMac(std::move(dictionary)) {}
    void PutInt(const char* key, int32_t value) override
    {
        if (std::strcmp(key, "BackSN") == 0)
            throw std::runtime_error("no room");
        CKeyCoderMac::PutInt(key, value);
    }
    int32_t GetInt(const char* key) const override
    {
        if (std::strcmp(key, "BackSN") == 0)
            throw std::runtime_error("damaged");
        return CKeyCoderMac::GetInt(key);
    }
};

}   // namespace

TEST(StorageRecords, ImageRecordsDecodeAsTheirLayoutSays)
{
    CInstalledDebugManager<> manager;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    for (const auto& [name, expected] : fixtures.Expected()["images"].fMembers) {
        const std::vector<uint8_t> bytes = fixtures.Block(name);
        ASSERT_EQ(bytes.size(), size_t(expected["length"].Int())) << name;
        CX12_ImageData record;
        EXPECT_TRUE(UnpackExactly(record, bytes, bytes.size())) << name;
        ExpectDecodedAsTheScript(record, expected, name);
    }

    // The file record alone.
    const std::vector<uint8_t> bytes = fixtures.Block("file_record");
    ASSERT_EQ(bytes.size(), CX12_ImageData::GetFileRecordSize());
    CX12_FileData file;
    ASSERT_TRUE(file.Unpack(bytes.data(), uint32_t(bytes.size())));
    const sJsonValue& expected = fixtures.Expected()["file_record"];
    const CX12_Date date = file.GetDate();
    EXPECT_EQ(std::vector<double>({double(file.GetRecordVersion()), double(file.GetSequence()), double(file.GetDirID()),
                                   double(file.GetImageID()), double(file.GetDataLoc()), double(file.GetShotIndex()),
                                   double(file.GetCtrlSN()), double(file.GetBackSN()), double(file.GetCCDSN())}),
              std::vector<double>({expected["version"].fNumber, expected["sequence"].fNumber, expected["dirid"].fNumber,
                                   expected["imageid"].fNumber, expected["dataloc"].fNumber, expected["shot"].fNumber,
                                   expected["ctrlsn"].fNumber, expected["backsn"].fNumber, expected["ccdsn"].fNumber}));
    EXPECT_EQ(std::vector<double>({double(date.fYear), double(date.fMonth), double(date.fDay), double(date.fHour),
                                   double(date.fMinute), double(date.fSecond)}),
              expected["date"].Numbers());
    EXPECT_STREQ(file.GetImageNamePtr(), expected["name"].fText.c_str());
    EXPECT_FALSE(file.Unpack(bytes.data(), 65));   // shorter than a file record
}

TEST(StorageRecords, EdgeCasesOfTheDecoding)
{
    CInstalledDebugManager<> manager;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    const auto gains = [](const CX12_ImageData& r) {
        double g[3];
        r.GetGains(g);
        return std::vector<double>{std::round(g[0] * 1e4) / 1e4, g[1], std::round(g[2] * 1e4) / 1e4};
    };
    struct sCase {
        const char* fBlock;
        bool fValid;
        std::function<void(const CX12_ImageData&)> fCheck;
    };
    const sCase cases[] = {
        {"iso_90", true, [](const CX12_ImageData& r) { EXPECT_EQ(r.GetISO(), 100); }},
        {"iso_180", true, [](const CX12_ImageData& r) { EXPECT_EQ(r.GetISO(), 200); }},
        {"iso_64", true, [](const CX12_ImageData& r) { EXPECT_EQ(r.GetISO(), 64); }},
        {"iso_360", true, [](const CX12_ImageData& r) { EXPECT_EQ(r.GetISO(), 360); }},
        {"ct_zero_blue", true,
         [&](const CX12_ImageData& r) {
             EXPECT_EQ(r.GetColorTemperatureCode(), 4600);
             EXPECT_EQ(gains(r), std::vector<double>({1.952, 1.0, 1.2769}));
         }},
        {"ct_flash", true, [&](const CX12_ImageData& r) { EXPECT_EQ(gains(r), std::vector<double>({2.0, 1.0, 1.25})); }},
        {"ct_5000", true, [&](const CX12_ImageData& r) { EXPECT_EQ(gains(r), std::vector<double>({2.44, 1.0, 1.13})); }},
        {"version_0", true,
         [](const CX12_ImageData& r) {
             EXPECT_EQ(std::vector<uint32_t>({r.GetTimingValue2(), r.GetTimingValue3(), r.GetTimingValue4(),
                                              r.GetTimingValue5(), r.GetTimingValue6()}),
                       std::vector<uint32_t>({137, 30182, 2297, 2297, 0}));
             EXPECT_EQ(r.GetBackModel(), 8);
             EXPECT_EQ(r.GetBodySettings().kind, 0);
             EXPECT_EQ(r.GetFNumber(), BodyCodes::ApertureCodeToFNumber(r.GetApertureCode()));
         }},
        {"rotation_330", true, [](const CX12_ImageData& r) { EXPECT_EQ(r.GetRotation(), -30.0f); }},
        {"image_series3", true,
         [](const CX12_ImageData& r) {
             EXPECT_EQ(r.GetBackModel(), 14);
             EXPECT_EQ(r.GetPreviewExtraRows(), 50);
             EXPECT_EQ(r.GetPreviewHeight(false), 300);
             EXPECT_EQ(r.GetTopBorder(), 8 + 510);
             EXPECT_EQ(r.GetBottomBorder(), 5432 - 510);
             EXPECT_EQ(r.GetPreviewByteCount(), 2u * 300 * 3);   // the buffer itself holds 400 rows
         }},
        {"ccd4_left35", true,
         [](const CX12_ImageData& r) {
             EXPECT_EQ(r.GetLeftBorder(), 37);
             EXPECT_EQ(r.GetRightBorder(), 4117);
         }},
        {"image_settings", true,
         [&](const CX12_ImageData& r) {
             sBodySettings settings;
             const std::vector<double> block = fixtures.Expected()["images"]["image_settings"]["settings"].Numbers();
             const std::vector<uint8_t> bytes(block.begin(), block.end());
             settings.Parse(bytes.data(), 128, 0);
             ASSERT_EQ(settings.kind, 1);
             EXPECT_EQ(r.GetBodySettings().kind, 1);
             EXPECT_EQ(r.GetFNumber(), settings.GetFNumber());
             EXPECT_EQ(r.GetExposureTime(), settings.GetExposureTime());
         }},
        {"bad_sequence", false, nullptr},
        {"bad_flags", false, nullptr},
        {"bad_kind", false, nullptr},
        {"long_block", false, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fBlock);
        const std::vector<uint8_t> bytes = fixtures.Block(c.fBlock);
        CX12_ImageData record;
        EXPECT_EQ(UnpackExactly(record, bytes, bytes.size()), c.fValid);
        if (c.fCheck)
            c.fCheck(record);
    }
}

TEST(StorageRecords, APreviewThatDoesNotFitItsBlockIsRefused)
{
    CInstalledDebugManager<> manager;
    const CStorageFixtures& fixtures = Fixtures();
    ASSERT_TRUE(fixtures.IsMade());
    const std::vector<uint8_t> bytes = fixtures.Block("image_too_long");
    ASSERT_GT(bytes.size(), 2048u);
    CX12_ImageData record;
    EXPECT_FALSE(UnpackExactly(record, bytes, 2048));
    EXPECT_EQ(record.GetPreviewPixels(), nullptr);
    EXPECT_TRUE(UnpackExactly(record, bytes, 2048, true));   // the header alone fits
    EXPECT_FALSE(UnpackExactly(record, bytes, CX12_ImageData::kFixedRecordBytes - 1));
    ASSERT_TRUE(UnpackExactly(record, bytes, bytes.size()));
    ExpectDecodedAsTheScript(record, fixtures.Expected()["images"]["image_too_long"], "image_too_long");
}

TEST(StorageRecords, DateFromTextStorageAndStreams)
{
    struct sCase {
        const char* fText;
        std::vector<int> fDate;
    };
    const sCase cases[] = {
        {"2026-12-13 21:05", {2002, 8, 19, 13, 21, 58}},     // five numbers: unchanged
        {"2026-12-13 21:05 ", {2026, 12, 13, 21, 5, 0}},     // the sixth reached: seconds 0
        {"2026:12:13 21:05:09", {2026, 12, 13, 21, 5, 9}},
        {"", {2002, 8, 19, 13, 21, 58}},
    };
    for (const sCase& c : cases) {
        CX12_Date date;
        date.SetFromText(c.fText);
        EXPECT_EQ(std::vector<int>({date.fYear, date.fMonth, date.fDay, date.fHour, date.fMinute, date.fSecond}), c.fDate)
            << c.fText;
    }

    // The storage form: seven logical bytes, stored pair-swapped.
    const CX12_Date date(2026, 12, 13, 21, 5, 9);
    uint8_t block[10] = {};
    int32_t position = 1;
    date.Pack(block, position);
    EXPECT_EQ(position, 8);
    const uint8_t logical[10] = {0, 0xEA, 0x07, 12, 13, 21, 5, 9, 0, 0};
    for (int32_t k = 0; k < 10; ++k)
        EXPECT_EQ(block[k ^ 1], logical[k]) << k;
    CX12_Date back(1999, 1, 1, 1, 1, 1);
    position = 1;
    back.Unpack(block, position);
    EXPECT_EQ(position, 8);
    EXPECT_EQ(std::vector<int>({back.fYear, back.fMonth, back.fDay, back.fHour, back.fMinute, back.fSecond}),
              std::vector<int>({2026, 12, 13, 21, 5, 9}));

    // The binary form: 7 bytes in the stream's byte order, no version byte.
    for (const bool bigEndian : {true, false}) {
        uint8_t bytes[16] = {};
        CStreamDirectMemory stream(bytes, sizeof bytes);
        stream.SetByteOrder(bigEndian);
        date.WriteTo(stream);
        EXPECT_EQ(stream.GetPosition(), 7u);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7),
                  bigEndian ? std::vector<uint8_t>({0x07, 0xEA, 12, 13, 21, 5, 9})
                            : std::vector<uint8_t>({0xEA, 0x07, 12, 13, 21, 5, 9}));
        stream.SetPosition(0);
        CX12_Date read(1999, 1, 1, 1, 1, 1);
        EXPECT_TRUE(read.ReadFrom(stream));
        EXPECT_EQ(read.fYear, 2026);
        EXPECT_EQ(read.fSecond, 9);
    }

    // The free functions on stored bytes.
    const uint8_t stored[6] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};
    position = 0;
    uint16_t words[3];
    ReadStorageWords(stored, position, words, 3);
    EXPECT_EQ(position, 6);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 3), std::vector<uint16_t>({0x3412, 0x7856, 0xBC9A}));
    uint8_t copied[4];
    position = 2;
    ReadStorageBytes(stored, position, copied, 2);
    EXPECT_EQ(position, 6);
    EXPECT_EQ(std::vector<uint8_t>(copied, copied + 4), std::vector<uint8_t>(stored + 2, stored + 6));
    SwapWords(words, 2);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 3), std::vector<uint16_t>({0x1234, 0x5678, 0xBC9A}));
}

TEST(StorageRecords, KeyedFormsReadByPlistlibAndBack)
{
    CX12_ImageData record(CX12_Date(2026, 12, 13, 21, 5, 9), 41);
    record.SetCtrlSN(-3);
    record.SetBackSN(53123);
    record.SetCCDSN(9);
    record.SetShotIndex(2);
    CKeyCoderMac coder;
    EXPECT_EQ(record.Encode(coder), 0);
    std::string xml, error;
    ASSERT_TRUE(WritePlistXml(CPlistValue::Dictionary(coder.GetDictionary()), xml, error)) << error;
    CFixtureFolder folder;
    std::ofstream(folder / "record.plist", std::ios::binary) << xml;
    const sCommandResult run = RunPythonScript(
        "import plistlib, sys\n"
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "kinds = lambda r: ' '.join('%s:%s' % (k, type(v).__name__) for k, v in sorted(r.items()))\n"
        "print(kinds(d))\nprint(kinds(d['Date']))\n"
        "print(d['ImageName'], d['ImageID'], d['Sequence'], d['CtrlSN'], d['BackSN'], d['Date']['Year'], d['Date']['sec'])\n",
        "'" + (folder / "record.plist") + "'");
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    EXPECT_EQ(run.fOutput,
              "BackSN:int CCDSN:int CtrlSN:int DataLoc:int Date:dict DirID:int ImageID:int ImageName:str Sequence:int "
              "ShotIndex:int Version:int streamableVersion:int\n"
              "Day:int Hour:int Month:int Year:int min:int sec:int streamableVersion:int\n"
              "Picture_41 41 1 -3 53123 2026 9\n");

    // Decoding gives the same record; a name of 40 characters keeps 32 and clears the rest.
    CX12_FileData decoded;
    decoded.SetImageName(std::string(60, 'x').c_str());
    EXPECT_EQ(decoded.Decode(coder), 0);
    EXPECT_TRUE(decoded.IsSameImage(&record));
    EXPECT_STREQ(decoded.GetImageNamePtr(), "Picture_41");
    EXPECT_EQ(decoded.GetShotIndex(), 2);
    EXPECT_EQ(decoded.GetCtrlSN(), -3);
    EXPECT_EQ(decoded.GetCCDSN(), 9);
    EXPECT_EQ(decoded.GetDate().fMinute, 5);
    EXPECT_TRUE(decoded.IsSeries3Back());
    coder.PutString("ImageName", std::string(40, 'N'));
    decoded.Decode(coder);
    char name[CX12_FileData::kNameBytes];
    decoded.GetImageName(name);
    EXPECT_EQ(std::string(name), std::string(32, 'N'));
    EXPECT_EQ(std::string(name + 32, name + 64), std::string(32, '\0'));

    // A coder that fails at "BackSN" ends the coding there: the earlier members are taken, that
    // one and the later ones keep their values, and both answer 0.
    CFailingCoder failing(coder.GetDictionary());
    CX12_FileData partly;
    partly.SetBackSN(7);
    partly.SetCCDSN(8);
    EXPECT_EQ(partly.Decode(failing), 0);
    EXPECT_EQ(partly.GetCtrlSN(), -3);
    EXPECT_EQ(partly.GetBackSN(), 7);
    EXPECT_EQ(partly.GetCCDSN(), 8);
    CFailingCoder written;
    EXPECT_EQ(record.Encode(written), 0);
    EXPECT_TRUE(written.HasKey("CtrlSN"));
    EXPECT_FALSE(written.HasKey("BackSN"));
    EXPECT_FALSE(written.HasKey("CCDSN"));

    // The folder record takes a name, a date and an id.
    const CX12_DirectoryData folderRecord("100BACK", CX12_Date(2025, 1, 2, 3, 4, 5), 12);
    folderRecord.GetImageName(name);
    EXPECT_STREQ(name, "100BACK");
    EXPECT_EQ(folderRecord.GetSequence(), 0);
    EXPECT_EQ(folderRecord.GetImageID(), 12);
    EXPECT_EQ(folderRecord.GetDate().fYear, 2025);
}

TEST(StorageRecords, ARecordFromACapturesValues)
{
    sCameraCaptureValues values;
    values.fISO = 400;
    values.fExposureNumerator = 1;
    values.fExposureDenominator = 60;
    values.fFNumberTimes10 = 56;
    values.fImageWidth = 6000;
    values.fImageHeight = 4000;
    values.fPreviewWidth = 750;
    values.fPreviewHeight = 500;
    values.fCameraBodyType = 128;
    CX12_ImageData record;
    record.SetApproval(4);
    record.SetFromCaptureRecord(values, 90);
    EXPECT_EQ(record.GetCCDType(), 7);
    EXPECT_EQ(record.GetIRFilter(), 3);
    EXPECT_EQ(record.GetCameraBodyType(), 128);
    EXPECT_EQ(record.GetExposureMilliseconds(), 16);
    EXPECT_EQ(record.GetIntegrationMilliseconds(), 116);
    EXPECT_EQ(record.GetExposureTime(), (16u << 16) | 1000u);
    EXPECT_EQ(record.GetFNumber(), (56u << 16) | 10u);
    EXPECT_EQ(record.GetApertureCode(), BodyCodes::FNumberToApertureCode(5.6));
    EXPECT_EQ(record.GetExposureCode(), BodyCodes::ExposureTimeToCode(0.016));
    EXPECT_EQ(record.GetRightBorder(), 6000);
    EXPECT_EQ(record.GetBottomBorder(), 4000);
    EXPECT_EQ(record.GetPreviewDecimation(), 8);
    EXPECT_EQ(record.GetPreviewKind(), 2);
    EXPECT_EQ(record.GetPreviewWidth(true), 500);   // turned sideways
    EXPECT_EQ(record.GetISO(), 400);
    EXPECT_EQ(record.GetApproval(), -1);            // back model back to 8

    // Without a preview width there is nothing to scale by: no preview.
    values.fPreviewWidth = 0;
    values.fExposureDenominator = 0;
    record.SetFromCaptureRecord(values, 0);
    EXPECT_EQ(record.GetPreviewDecimation(), 0);
    EXPECT_EQ(record.GetPreviewKind(), 0);
    EXPECT_EQ(record.GetPreviewByteCount(), 0u);
    EXPECT_EQ(record.GetExposureMilliseconds(), 16);
}

TEST(StorageRecords, GeometryPreviewAndBuffersOfARecord)
{
    CX12_ImageData record;
    record.SetGeometry(100, 80, 2, 4, 78, 96);
    EXPECT_EQ(std::vector<int>({record.GetLeftBorder(), record.GetTopBorder(), record.GetRightBorder(),
                                record.GetBottomBorder()}),
              std::vector<int>({4, 2, 96, 78}));
    EXPECT_EQ(record.GetStorageFlags() & 0x80, 0x80u);
    EXPECT_EQ(record.GetImageArea(), 92 * 76);
    EXPECT_EQ(record.GetRawByteCount(), 100u * 80 * 2);
    EXPECT_EQ(record.GetRawSize(), 100u * 80 * 2);
    record.SetPreviewGeometry(4, 1);
    EXPECT_EQ(record.GetPreviewWidth(false), 23);
    EXPECT_EQ(record.GetPreviewHeight(false), 19);
    EXPECT_EQ(record.GetPreviewHeaderSize(), 1024u);
    EXPECT_EQ(record.GetPreviewByteCount(), 23u * 19 * 3);
    record.SetISO(0.5);
    EXPECT_EQ(record.GetISO(), 1);
    record.SetISO(70000);
    EXPECT_EQ(record.GetISO(), 65535);
    record.SetISO(199.9);
    EXPECT_EQ(record.GetISO(), 199);
    double matrix[9];
    record.GetColorMatrix(matrix, true);
    EXPECT_NEAR(matrix[3], -0.2258 * 2.3128, 1e-5);

    // A copy takes the buffers over.
    record.SetPreviewPixels(std::make_unique<uint8_t[]>(23 * 19 * 3));
    record.SetRawPixels(std::make_unique<uint16_t[]>(4));
    uint8_t* pixels = record.GetPreviewPixels();
    CX12_ImageData copy(record);
    EXPECT_EQ(copy.GetPreviewPixels(), pixels);
    EXPECT_EQ(record.GetPreviewPixels(), nullptr);
    EXPECT_EQ(record.GetRawPixels(), nullptr);
    EXPECT_NE(copy.GetRawPixels(), nullptr);
    EXPECT_EQ(copy.GetPreviewWidth(false), 23);
    EXPECT_EQ(copy.GetStorageFlags(), record.GetStorageFlags());
}
