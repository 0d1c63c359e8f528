/*
 * Prepares the engine for a tethered session, and offers helpers that write a file whole and read
 * a document's raw samples.
 */
#include "UTetherStart.h"

#include "UApplicationStart.h"
#include "UCameraProxyDirect.h"
#include "UDeviceManager.h"
#include "UFileReference.h"
#include "UPreferences.h"
#include "URawImageFile.h"

#include <algorithm>
#include <fstream>

void AttachTetherDeviceManager(sEngine& engine, CDeviceManager& manager, const std::string& captureFolder)
{
    manager.Rescan(false, nullptr);
    manager.SelectIndex(0);
    engine.fCameraProxy->SetDeviceManager(&manager);
    // Without preferences the capture folder simply isn't recorded.
    if (gPreferences)
        gPreferences->SetLastRecentCapture(gPreferences->AddRecent(
            CPreferences::kRecent, new CFileSpec(captureFolder.c_str()), CPreferences::kCaptureList));
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Flushing first brings buffered write errors to light; a failed open shows here too.
    return bool(out.flush());
}

std::vector<uint16_t> RawSamplesOf(const std::string& path)
{
    // Reads twice: without a buffer for the count, then into a buffer of that size. A second count
    // that differs gives an empty result.
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t count = 0;
    document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint16_t> samples(size_t(std::max(count, 0)));
    int32_t room = count;
    if (count <= 0 || document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr) != count)
        return {};
    return samples;
}
