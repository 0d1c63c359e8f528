// The preview cache of foreign images: entries in the document's sidecar, new cache file names,
// removal, and previews stored once and found again.
#include "InstalledDebugManager.h"
#include "RawDocumentSupport.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UPreviewCacheController.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

class CForeignDocument : public CRawImageFile {
public:
    explicit CForeignDocument(const std::string& path)
        : CRawImageFile(CFileSpec(path.c_str()), true, kRawDocumentForeign)
    {
    }
    std::string CreateGUID() override { return "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; }
};

// Writes a small file where it is asked to and counts the calls.
class CCountingWriter : public CPreviewWriter {
public:
    explicit CCountingWriter(int32_t* calls) : fCalls(calls) {}
    int32_t Export(CRawImageFile&, const CImageSetting& setting, const CFileSpec& target, int32_t quality,
                   bool) override
    {
        ++*fCalls;
        EXPECT_EQ(quality, 767);
        EXPECT_EQ(setting.GetImageCorrection()->GetMode(), 0);
        EXPECT_EQ(setting.GetImageDescription()->GetRotation(), 0);
        std::ofstream(target.GetFullPath(), std::ios::binary) << "jpeg";
        return 0;
    }
    int32_t* fCalls;
};

// The sidecar's keys as a coder.
std::unique_ptr<CKeyCoder> SidecarCoder(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadBytes(path);
    CFileSpec spec(path.c_str(), true);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    if (!stream)
        return nullptr;
    return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(stream.get(), uint32_t(bytes.size())));
}

void WriteSidecar(const std::string& path, const std::string& key, const std::string& value)
{
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    coder->PutString(key.c_str(), value);
    coder->PutString("GUID", "KEEP-ME");
    std::unique_ptr<CReplacingStream> out(gStreamFactory->NewReplacingStream(CFileSpec(path.c_str())));
    ASSERT_TRUE(out);
    ASSERT_EQ(coder->WriteToStream(*out, false), 0);
    ASSERT_EQ(out->Commit(), 0);
}

}   // namespace

TEST(PreviewCache, EntriesAndNames)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string cache = folder.Path("cache");
    std::filesystem::create_directory(cache);
    folder.Write("cache/Pp_00000000.jpg", {1});
    folder.Write("cache/Pp_00000001.jpg", {1});
    const std::string image = folder.Write("photo.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    const std::string sidecar = image + ".zevs";
    CForeignDocument document(image);
    int32_t calls = 0;
    CPreviewCacheController controller(CFileSpec(cache.c_str()), new CCountingWriter(&calls), "test");
    EXPECT_EQ(controller.GetPreviewKey(), "PreviewPath/test");

    // Only the plain key: its path is taken as it stands.
    WriteSidecar(sidecar, "PreviewPath", "/elsewhere/P.jpg");
    {
        std::unique_ptr<CStream> stream(document.OpenSidecarStream(true));
        EXPECT_EQ(controller.GetPreviewSpec(stream.get(), false, false).GetFullPath(), "/elsewhere/P.jpg");
        EXPECT_EQ(controller.GetCounter(), 0);
        // With create and renew a new name is chosen past the files on disk and recorded under
        // the prefixed key, the other keys kept.
        const CFileSpec sidecarSpec = document.GetSidecarSpec();
        const CFileSpec fresh = controller.GetPreviewSpec(stream.get(), true, true, &sidecarSpec);
        EXPECT_EQ(fresh.GetFullPath(), cache + "/Pp_00000002.jpg");
        EXPECT_EQ(controller.GetCounter(), 3);
    }
    std::unique_ptr<CKeyCoder> keys = SidecarCoder(sidecar);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->GetString("PreviewPath/test"), cache + "/Pp_00000002.jpg");
    EXPECT_EQ(keys->GetString("PreviewPath"), "/elsewhere/P.jpg");
    EXPECT_EQ(keys->GetString("GUID"), "KEEP-ME");

    // Removal without an entry deletes nothing; with one, the file it names.
    EXPECT_EQ(controller.RemovePreview(nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(cache + "/Pp_00000000.jpg"));
    folder.Write("cache/Pp_00000002.jpg", {1});
    {
        std::unique_ptr<CStream> stream(document.OpenSidecarStream(true));
        EXPECT_EQ(controller.RemovePreview(stream.get()), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(cache + "/Pp_00000002.jpg"));
    EXPECT_TRUE(std::filesystem::exists(cache + "/Pp_00000001.jpg"));
    EXPECT_EQ(calls, 0);
}

TEST(PreviewCache, StoredOnceAndFoundAgain)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string cache = folder.Path("cache");
    std::filesystem::create_directory(cache);
    const std::string image = folder.Write("photo.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    int32_t calls = 0;
    CPreviewCacheController controller(CFileSpec(cache.c_str()), new CCountingWriter(&calls), "test");

    // Without a sidecar (and so no GUID could be written) nothing is rendered.
    CRawImageFile notForeign(CFileSpec(image.c_str()), true, 0);
    EXPECT_EQ(controller.StorePreview(notForeign, nullptr, nullptr, false, nullptr), kErrFailed);

    CForeignDocument document(image);
    CImageCorrection correction;
    correction.SetMode(1);
    CImageDescription description;
    description.SetRotation(90);
    CFileSpec first;
    ASSERT_EQ(controller.StorePreview(document, &correction, &description, false, &first), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(first.GetFullPath(), cache + "/Pp_00000000.jpg");
    // The entry was recorded: a new document of the same file finds the same cache file, and
    // the GUID stays.
    CForeignDocument again(image);
    CFileSpec second;
    ASSERT_EQ(controller.StorePreview(again, &correction, &description, false, &second), 0);
    EXPECT_EQ(second.GetFullPath(), first.GetFullPath());
    EXPECT_EQ(again.GetStoredGUID(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    // Renewing chooses a new file and leaves the old one.
    CFileSpec renewed;
    ASSERT_EQ(controller.StorePreview(again, &correction, &description, true, &renewed), 0);
    EXPECT_EQ(renewed.GetFullPath(), cache + "/Pp_00000001.jpg");
    EXPECT_TRUE(std::filesystem::exists(first.GetFullPath()));

    // The document's thumbnails of a foreign image go through the process-wide cache.
    gPreviewCacheController = new CPreviewCacheController(CFileSpec(cache.c_str()), new CCountingWriter(&calls), "p");
    const int32_t before = calls;
    EXPECT_EQ(document.UpdateThumbnails(&correction, &description, nullptr), 0);
    EXPECT_EQ(calls, before + 1);
    ReleasePreviewCache();
    EXPECT_EQ(gPreviewCacheController, nullptr);
    EXPECT_EQ(document.UpdateThumbnails(&correction, &description, nullptr), 0);
    EXPECT_EQ(calls, before + 1);
}
