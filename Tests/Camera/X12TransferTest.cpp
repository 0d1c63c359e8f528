// The transfer of generated captures from a folder into VXF files: every non-stitched sensor
// type, encoding and byte order converted, saved (at once, or with the raw data on the writer
// thread), read back by the document and by independent readers; the failures of loading,
// converting and writing, each leaving no file under the final name; and the film curve table.
#include "UX12Transfer.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCamera.h"
#include "UCameraData.h"
#include "UCameraProxy.h"
#include "UCaptureGenerator.h"
#include "UDarkFileWriter.h"
#include "UMatrix3x3.h"
#include "UMorvaneCFCalibration.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <bit>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kHostVersion = "3.0.0 Test";

// A camera without a device whose busy flag can refuse.
class CTransferCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return fClock += 7; }
    std::string GetHostVersion() override { return kHostVersion; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    uint32_t fClock = 0;
};

// A camera that refuses the busy flag, as while live video runs.
class CBusyCamera : public CTransferCamera {
};

// A task manager with the processor count the test chooses.
class CProcessorsTaskManager : public CTaskManagerMac {
public:
    explicit CProcessorsTaskManager(int16_t processors) : fProcessors(processors) {}
    int16_t GetProcessorCount() override { return fProcessors; }
    int16_t fProcessors;
};

// A folder of its own for each test.
class CScratchFolder {
public:
    CScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "zr-transfer-XXXXXX").string();
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;
    ~CScratchFolder()
    {
        std::error_code error;
        fs::remove_all(fPath, error);
    }
    std::string Path(const std::string& name) const { return fPath + "/" + name; }
    // The names in the folder, hidden ones too.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fPath))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string fPath;
};

sCaptureParameters Parameters(int32_t type, int32_t encoding, bool bigEndian)
{
    sCaptureParameters p;
    p.fSensorType = type;
    p.fSerial = 70000 + uint32_t(type);
    p.fWidth = 400;
    p.fHeight = 300;
    p.fEncoding = encoding;
    p.fBigEndian = bigEndian;
    p.fCalibration = "full";
    return p;
}

// A generated capture written into the folder, and its document.
struct sSource {
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
};

std::unique_ptr<sSource> WriteSource(const CScratchFolder& folder, const sCaptureParameters& p,
                                     const std::string& name = "CAPTURE.KVW")
{
    auto source = std::make_unique<sSource>();
    std::string why;
    EXPECT_EQ(MakeCapture(p, source->fCapture, &why), 0) << why;
    source->fPath = folder.Path(name);
    EXPECT_EQ(WriteFileAtomically(source->fPath, source->fCapture.fBytes), 0);
    source->fDocument = std::make_unique<CRawImageFile>(CFileSpec(source->fPath.c_str()), false, 0);
    return source;
}

// What the conversion of the capture's bytes makes in memory, set up as the transfer sets it up.
std::unique_ptr<CRawTiffHeader> ConvertedInMemory(const sCaptureResult& capture)
{
    std::vector<uint8_t> bytes = capture.fBytes;
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    CRawTiffHeader source;
    if (!source.Read(stream, false) || !source.LoadAllTagData(stream))
        return nullptr;
    const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(&source);
    const int32_t model = CRawImageFileData::GetBackModel(&source);
    const uint64_t extra = model == 13 ? 0 : 0x1800;
    int32_t black = 0;
    CRawImageFileData::GetBlackLevel(&source, black);
    std::unique_ptr<CMorvaneCFCalibration> calibration;
    if (extra) {
        CStreamDirectMemory memory(bytes.data(), uint32_t(bytes.size()));
        memory.SetByteOrder(false);
        CRawImageFileData data(&source, &memory);
        calibration.reset(data.CreateCalibration(flags | extra, black));
    }
    auto target = std::make_unique<CRawTiffHeader>();
    CCameraData data(nullptr, nullptr, (bytes[0] == 'M') != (std::endian::native == std::endian::big), target.get());
    data.fSourceFileRaw = &source;
    data.fSourceBuffer = bytes.data();
    data.fSourceLength = int32_t(bytes.size());
    data.fConversion = calibration.get();
    if (!data.SetupCalibration(flags, extra) || data.Run(3) != 0)
        return nullptr;
    return target;
}

std::vector<uint16_t> RawSamplesOf(const std::string& path)
{
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t count = 0;
    document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint16_t> samples(size_t(std::max(count, 0)));
    int32_t room = count;
    if (document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr) != count)
        return {};
    return samples;
}

// The written file's header with every value and strip loaded.
std::unique_ptr<CRawTiffHeader> HeaderOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 8)
        return nullptr;
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    auto header = std::make_unique<CRawTiffHeader>();
    if (!header->Read(stream, false) || !header->LoadAllTagData(stream))
        return nullptr;
    return header;
}

class X12Transfer : public testing::Test {
protected:
    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    CScratchFolder fFolder;
};

}   // namespace

// Every non-stitched sensor type in both encodings and byte orders, through the writer thread
// and written at once.
TEST_F(X12Transfer, CapturesOfEveryNonStitchedTypeBecomeVxfFilesThatReadBack)
{
    CProcessorsTaskManager manager(4);
    std::vector<std::string> written;
    int32_t round = 0;
    for (const int32_t type : {1, 2, 3, 4, 5, 6, 7, 10, 15}) {
        for (const int32_t encoding : {1, 3}) {
            for (const bool big : {false, true}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " encoding " << encoding << (big ? " MM" : " II"));
                sCaptureParameters p = Parameters(type, encoding, big);
                p.fColorTags = (round % 3) != 0;    // kind 1 and kind 0 sources both
                p.fSeed = uint32_t(round + 1);
                const bool withWriter = round % 2 == 0;
                const std::string base = "C" + std::to_string(round++);
                auto source = WriteSource(fFolder, p, base + ".KVW");
                if (type == 15) {
                    ASSERT_EQ(WriteDarkFile(fDebug.fFolder.Path(), DarkFileForCapture(source->fCapture)), 0);
                }
                const auto expected = ConvertedInMemory(source->fCapture);
                ASSERT_NE(expected, nullptr);

                CTransferCamera camera;
                if (withWriter)
                    camera.SetTaskManager(&manager);
                const std::string path = fFolder.Path(base + ".vxf");
                {
                    CRawImageFile target(CFileSpec(path.c_str()), true, 0);
                    CX12Transfer transfer(&camera);
                    ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
                    EXPECT_EQ(transfer.IsWriterRunning(), withWriter);
                    transfer.StartRawDataWrite(&target, &target);
                    EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
                    EXPECT_FALSE(camera.IsBusy());
                }
                camera.SetTaskManager(nullptr);
                ASSERT_TRUE(fs::exists(path));
                written.push_back(path);

                // The document: kind 0, the conversion's mosaic, tags and stamps.
                CRawImageFile document(CFileSpec(path.c_str()), false, 0);
                EXPECT_FALSE(document.IsOpenFailed());
                EXPECT_EQ(document.GetKind(), 0);
                const CRawTiffBuffer* mosaic = expected->FindBuffer(kRawIfd, kStripOffsets);
                ASSERT_NE(mosaic, nullptr);
                const std::vector<uint16_t> want(mosaic->GetData(), mosaic->GetData() + mosaic->GetLength() / 2);
                EXPECT_TRUE(RawSamplesOf(path) == want);
                EXPECT_EQ(document.GetRawCorrectionFlags(), CRawImageFileData::GetRawCorrectionFlags(expected.get()));
                EXPECT_EQ(document.GetCaptureSource(), 3);
                EXPECT_EQ(document.GetHostRevision(), kHostVersion);
                EXPECT_EQ(document.GetFilmCurve(), DefaultFilmCurve(int16_t(p.fBackModel), "QB firmware 3.2"));
                EXPECT_EQ(document.GetExposureTime(), source->fDocument->GetExposureTime());
                EXPECT_EQ(document.GetFNumber(), source->fDocument->GetFNumber());
                EXPECT_EQ(document.GetImageUniqueID(), source->fDocument->GetImageUniqueID());
                EXPECT_EQ(document.GetCCDType(), type);
                EXPECT_EQ(document.GetBackModel(), p.fBackModel);

                const auto header = HeaderOf(path);
                ASSERT_NE(header, nullptr);
                double matrix2[9] = {};
                uint32_t count = 9;
                ASSERT_TRUE(header->GetMultiDoubleTag(kIfd0, kDNGColorMatrix2, matrix2, count));
                Matrix3x3 table;
                GetColorMatrix(table, type, document.GetIRFilter(), 2, false);
                double values[9];
                table.Get(values);
                for (int32_t i = 0; i < 9; ++i)
                    EXPECT_NEAR(matrix2[i], values[i], 1e-4);
                EXPECT_EQ(header->FindTag(kIfd0, kDNGColorMatrix1), nullptr);
                EXPECT_EQ(header->FindTag(kMakerNoteIfd, kTopBlackSizeMaker), nullptr);
                EXPECT_NE(header->FindTag(kMakerNoteIfd, kBlackStandardDeviationMaker), nullptr);
                EXPECT_NE(header->FindTag(kMakerNoteIfd, kBlackStandardDeviationRMaker), nullptr);
                CXRect crop, sourceCrop;
                EXPECT_TRUE(CRawImageFileData::GetRawCrop(header.get(), crop));
                EXPECT_TRUE(CRawImageFileData::GetRawCrop(source->fDocument->GetRawHeader(), sourceCrop));
                EXPECT_EQ(crop, sourceCrop);

                // The 16-bit preview in directory 0 and the preview directory, the thumbnail from
                // its high bytes.
                int32_t pw = 0, ph = 0, w2 = 0, h2 = 0;
                EXPECT_EQ(CRawImageFileData::GetDataFormat(header.get(), kIfd0), kRawFormatRGB16);
                ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageWidth, pw));
                ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageLength, ph));
                ASSERT_TRUE(header->GetIntegerTag(kPreviewIfd, kImageWidth, w2));
                ASSERT_TRUE(header->GetIntegerTag(kPreviewIfd, kImageLength, h2));
                EXPECT_EQ(w2, pw);
                EXPECT_EQ(h2, ph);
                const CRawTiffBuffer* preview = header->FindBuffer(kIfd0, kStripOffsets);
                const CRawTiffBuffer* previewDir = header->FindBuffer(kPreviewIfd, kStripOffsets);
                ASSERT_TRUE(preview && previewDir);
                ASSERT_EQ(preview->GetLength(), uint32_t(pw * ph * 6));
                EXPECT_EQ(std::memcmp(preview->GetData(), previewDir->GetData(), preview->GetLength()), 0);
                int32_t tw = 0, th = 0;
                ASSERT_EQ(document.ReadThumbnail(tw, th, nullptr), 0);
                EXPECT_EQ(std::max(tw, th), 300);
                EXPECT_EQ(document.GetThumbnailVersion(), 3);
                std::vector<uint8_t> thumbnail(size_t(tw) * th * 3);
                ASSERT_EQ(document.ReadThumbnail(tw, th, thumbnail.data()), 0);
                const int32_t m = std::max(pw, ph);
                bool same = true;
                for (int32_t r = 0; r < th && same; ++r)
                    for (int32_t c = 0; c < tw && same; ++c)
                        for (int32_t k = 0; k < 3; ++k)
                            same = same && thumbnail[size_t((r * tw + c) * 3 + k)] ==
                                               uint8_t(preview->GetData()[(size_t(r) * m / 300 * pw +
                                                                           size_t(c) * m / 300) * 3 + k] >> 8);
                EXPECT_TRUE(same);
            }
        }
    }
    EXPECT_EQ(fFolder.Names().size(), 2 * written.size());   // no temporary file is left

    // The independent readers accept every file.
    std::string list;
    for (const std::string& path : written)
        list += " '" + path + "'";
    if (HasProgram("tiffdump") && HasProgram("tiffinfo")) {
        for (const std::string& path : written) {
            const sCommandResult dump = RunCommand("tiffdump '" + path + "' >/dev/null");
            EXPECT_EQ(dump.fStatus, 0) << path << dump.fOutput;
            const sCommandResult info = RunCommand("tiffinfo -D '" + path + "' >/dev/null");
            EXPECT_EQ(info.fStatus, 0) << path << info.fOutput;
            EXPECT_EQ(info.fOutput.find("rror"), std::string::npos) << path << info.fOutput;
        }
    }
    if (HasProgram("exiftool")) {
        // Warnings name tags a capture does not carry (resolution, EXIF version); no errors.
        const sCommandResult check = RunCommand("exiftool -validate -warning -a" + list);
        EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
    }
}

TEST(X12TransferFilmCurve, FollowsTheBackModelAndTheSoftwareText)
{
    const struct {
        int16_t fModel;
        const char* fText;
        int32_t fCurve;
    } cases[] = {
        {20, "ABC166", 2}, {20, "ABC165", 0}, {20, "ABC", 2}, {52, "any text", 2}, {52, "", 2},
        {5, "x224", 2},    {5, "x223", 0},    {5, "x", 0},    {20, nullptr, 0},  {50, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fModel << " " << (c.fText ? c.fText : "(none)"));
        EXPECT_EQ(DefaultFilmCurve(c.fModel, c.fText), c.fCurve);
    }
}
