#pragma once
// Packages made for the download, test and runner tests, and a scene of a back of a given firmware
// revision with a connected package library that logs and shows its alerts: the library's alert n
// shows as "alert n", its log lines are kept in gPackageLog.
#include "RelayScene.h"
#include "TestMessageFactory.h"
#include "UProgress.h"
#include "UQPKGenerator.h"
#include "UQPKLib.h"
#include "UQPKPackage.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace package_scene {

using namespace relay_scene;

inline std::vector<std::string> gPackageLog;
inline void CollectPackageLog(const char* line)
{
    gPackageLog.emplace_back(line);
}

inline uint32_t Le32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + 13 * i);
    return bytes;
}

inline QPKGenerator::sFile File(uint8_t type, const char* description,
                         std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks)
{
    QPKGenerator::sFile file;
    file.fType = type;
    file.fDescription = description;
    for (auto& [start, data] : blocks)
        file.fBlocks.push_back({start, std::move(data)});
    return file;
}

// A package of the first version with these files and nothing else, as its bytes.
inline std::vector<uint8_t> FilesBytes(const std::vector<QPKGenerator::sFile>& files)
{
    QPKGenerator::sPackage package;
    package.fVersion = 3;
    package.fName = "Downloads";
    package.fDescription = "Test images";
    package.fFiles = files;
    return QPKGenerator::MakePackage(package);
}

inline void Load(CQPKPackage& package, const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(package.ReadBytes(bytes, nullptr), CQPKPackage::eResult::kRead);
}

// The bytes of the memory at the blocks of the file.
inline bool Holds(const std::vector<uint8_t>& memory, const QPKGenerator::sFile& file)
{
    for (const QPKGenerator::sBlock& block : file.fBlocks)
        if (!std::equal(block.fData.begin(), block.fData.end(), memory.begin() + block.fStart))
            return false;
    return true;
}

inline bool PackageLogged(const std::string& text)
{
    return std::any_of(gPackageLog.begin(), gPackageLog.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A progress object that keeps what it was shown.
class CRecordingProgress : public CProgress {
public:
    void Start(int32_t maximum, const char* text, bool flag1, bool flag2) override
    {
        fRange = maximum;
        fText = text ? text : "";
        fValues.clear();
        CProgress::Start(maximum, text, flag1, flag2);
    }
    void SetValue(int32_t value) override
    {
        fValues.push_back(value);
        CProgress::SetValue(value);
    }
    int32_t fRange = -1;
    std::string fText;
    std::vector<int32_t> fValues;
};

// Alert n shows as "alert n".
inline void AddAlertTexts(CTestMessageFactory& catalogue)
{
    for (int32_t n = 0; n < 64; ++n)
        catalogue.AddText("Ostra1FirmwareInfo#" + std::to_string(n), "alert " + std::to_string(n));
}

// A back of this firmware revision (200 and on program the body by themselves) with a connected
// library that shows its alerts.
struct sDownloadScene : sRelayScene {
    static sSimBackConfig Revision(uint16_t revision)
    {
        sSimBackConfig config;
        config.fFirmwareRevision = revision;
        return config;
    }
    explicit sDownloadScene(uint16_t revision)
        : sRelayScene(Revision(revision)), fLib(&fCamera, &fRecorded, true, &CollectPackageLog, true)
    {
        AddAlertTexts(fCatalogue);
        EXPECT_EQ(fLib.SelectInterface(), 0);
        EXPECT_EQ(fLib.Connect(), 0);
        gPackageLog.clear();
        fSim.Log().Clear();
        Body().ClearLog();
    }
    // The body's memories were meant to change.
    void AcceptWrites()
    {
        fFlash = Body().FlashChecksum();
        fEEPROM = Body().EEPROMChecksum();
    }
    std::vector<std::string> BodyIn()
    {
        std::vector<std::string> lines;
        for (const std::string& line : Body().Log())
            if (line.rfind("in ", 0) == 0)
                lines.push_back(line.substr(3));
        return lines;
    }

    CTestMessageFactory fCatalogue;
    CRecordingProgress fRecorded;
    CQPKLib fLib;
};

// The operator's answers, scripted; the user interface's default answer (no) once they are used up.
class CInstalledAnswers {
public:
    explicit CInstalledAnswers(std::vector<bool> answers) : fUI(false)
    {
        for (bool answer : answers)
            fUI.AddAnswer(answer);
        gUserInterface = &fUI;
    }
    ~CInstalledAnswers() { gUserInterface = nullptr; }
    CUserInterfaceHeadless fUI;
};

// A package file in a folder of its own, removed with it.
class CPackageFile {
public:
    explicit CPackageFile(const std::vector<uint8_t>& bytes)
    {
        char pattern[] = "/tmp/zr-qpk-run-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) {
            fPath = pattern;
            const ssize_t written = write(fd, bytes.data(), bytes.size());
            EXPECT_EQ(size_t(written), bytes.size());
            close(fd);
        }
    }
    ~CPackageFile()
    {
        if (!fPath.empty())
            unlink(fPath.c_str());
    }
    CFileSpec Spec() const { return CFileSpec(fPath.c_str()); }

private:
    std::string fPath;
};

inline std::string HexText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

}   // namespace package_scene
