// The import of a capture renders the new file's 8-bit preview with the attached setting before
// the file takes its name: the fast preview and the DNG writer take a freshly imported file, and
// a preview that cannot be written leaves no file at all.
#include "ConvertingCamera.h"
#include "DNGTestSupport.h"
#include "ForwardingStream.h"
#include "GeneratedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "UCaptureFlow.h"
#include "URawImageFile.h"
#include "UStreamFactoryMac.h"
#include "UCameraProxyDirect.h"
#include "UThumbnailHandlerMacNG.h"
#include "UX12Transfer.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A disk that fills once the written capture's size has been checked: every later write into a
// file under its temporary name fails, as the previews' write would on a full disk.
class CDiskFullAfterCheck : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& spec) override
    {
        const bool temporary = spec.GetPath().find(".zrtmp-") != std::string::npos;
        if (temporary && spec.GetAccessMode() == CFileSpec::kAccessReadOnly)
            fChecked = true;
        CStream* inner = CStreamFactoryMac::OpenStream(spec);
        return inner && temporary && fChecked ? new CFullStream(inner) : inner;
    }
    bool fChecked = false;

private:
    class CFullStream : public CForwardingStream {
    public:
        using CForwardingStream::CForwardingStream;
        int16_t WriteBytes(const void*, int32_t) override { return 28; }
    };
};

class ImportPreview : public testing::Test {
protected:
    void SetUp() override
    {
        UseResourceFolder();
        char pattern[] = "/tmp/zr-importpreview-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        std::string why;
        const std::vector<uint8_t> capture = GeneratedCapture(true, why);
        ASSERT_FALSE(capture.empty()) << why;
        std::ofstream(fFolder + "/CAPTURE.KVW", std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.data()), std::streamsize(capture.size()));
        fBrowser.SetCameraProxy(&fProxy);
    }
    void TearDown() override { fs::remove_all(fFolder); }
    int16_t Import(const std::string& name)
    {
        CRawImageFile source(CFileSpec((fFolder + "/CAPTURE.KVW").c_str(), CFileSpec::kAccessReadOnly), false, 0);
        return fBrowser.ImportFile(&source, nullptr, CFileSpec((fFolder + "/" + name).c_str()), nullptr, nullptr,
                                   nullptr, nullptr, nullptr, true);
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fFolder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    CCameraProxyDirect fProxy{new CConvertingCamera, nullptr, nullptr, 0};
    CThumbnailHandlerMacNG fBrowser;
    std::string fFolder;
};

}   // namespace

// The imported file's first directory holds the 8-bit preview and the 16-bit one stays readable;
// the fast preview and the DNG writer, which read the 8-bit preview, write their files.
TEST_F(ImportPreview, AnImportedCaptureHasThePreviewsTheExportsRead)
{
    ASSERT_EQ(Import("capture.vxf"), 0);
    const std::string path = fFolder + "/capture.vxf";
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_FALSE(document.IsOpenFailed());
        int32_t width = 0, height = 0;
        ASSERT_EQ(document.ReadPreview(nullptr, width, height), 0);
        std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3);
        ASSERT_EQ(document.ReadPreview(pixels.data(), width, height), 0);
        // The upright frame over a whole divisor: a preview pixel is at least a Bayer quad.
        int32_t frameWidth = 0, frameHeight = 0;
        document.GetImageSize(frameWidth, frameHeight);
        ASSERT_GT(width, 0);
        const int32_t divisor = frameWidth / width;
        EXPECT_GE(divisor, 2);
        EXPECT_EQ(frameWidth / std::max(divisor, 1), width);
        EXPECT_EQ(frameHeight / std::max(divisor, 1), height);
        EXPECT_NE(std::count(pixels.begin(), pixels.end(), pixels[0]), ptrdiff_t(pixels.size()));
        int32_t w16 = 0, h16 = 0;
        EXPECT_TRUE(document.GetPreviewDimensions(w16, h16));
        EXPECT_EQ(w16, width);
        EXPECT_EQ(h16, height);
        EXPECT_EQ(document.WriteAsDNG(CFileSpec((fFolder + "/capture.dng").c_str()), nullptr, nullptr, nullptr), 0);
    }
    CCaptureFlow flow(nullptr, nullptr, &fBrowser);
    EXPECT_EQ(flow.ExportFastPreview(CFileSpec(path.c_str()), CFileSpec((fFolder + "/preview.tif").c_str()), false, 0),
              0);
    EXPECT_EQ(Files(), (std::vector<std::string>{"CAPTURE.KVW", "capture.dng", "capture.vxf", "preview.tif"}));
    if (HasProgram("tiffinfo")) {
        for (const char* name : {"capture.vxf", "capture.dng", "preview.tif"}) {
            const sCommandResult info = RunCommand("tiffinfo '" + fFolder + "/" + name + "' 2>&1");
            EXPECT_EQ(info.fOutput.find("Error"), std::string::npos) << name << info.fOutput;
        }
    }
}

// A preview write that fails fails the import: nothing under the final name, no temporary file.
TEST_F(ImportPreview, APreviewThatCannotBeWrittenLeavesNoFile)
{
    CStreamFactory* installed = gStreamFactory;
    CDiskFullAfterCheck full;
    gStreamFactory = &full;
    const int16_t result = Import("capture.vxf");
    gStreamFactory = installed;
    EXPECT_TRUE(full.fChecked);
    EXPECT_EQ(result, kTransferFailed);
    EXPECT_EQ(Files(), std::vector<std::string>{"CAPTURE.KVW"});
}
