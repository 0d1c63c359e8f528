#include "LogCapture.h"
#include "TestHome.h"
#include "UFileReference.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
class ReplacingStream : public testing::Test {
protected:
    void SetUp() override
    {
        UseTestHome();
        fFolder = NewScratchFolder();
        fTarget = fFolder + "/target.tif";
        TakeLogEntries();
    }

    std::unique_ptr<CReplacingStream> Open() const
    {
        return std::unique_ptr<CReplacingStream>(gStreamFactory->NewReplacingStream(CFileSpec(fTarget.c_str())));
    }
    std::vector<std::string> Names(bool hidden) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fFolder))
            if (const std::string name = entry.path().filename().string(); hidden == name.starts_with("."))
                names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string fFolder;
    std::string fTarget;
};

bool Write(CStream& stream, const std::string& bytes)
{
    return stream.WriteBytes(bytes.data(), int32_t(bytes.size())) == 0;
}

// Writes the new bytes and then ends the process, with the stream's fate decided by `ending`.
void WriteThen(CReplacingStream& stream, const std::function<void()>& ending)
{
    Write(stream, "new, and longer than the old bytes");
    ending();
}
}   // namespace

// Whatever happens to a replacing stream, the target holds either all of its old bytes or all
// of the new ones, and no visible name but the target's is left in the folder.
TEST_F(ReplacingStream, TheTargetIsOldOrWholeNewAndNothingIsLeftVisible)
{
    const struct {
        const char* fWhat;
        bool fOldTarget;
        std::function<void(CReplacingStream&)> fRun;   // in a child process when it ends it
        bool fInChild;
        const char* fExpected;      // the target's bytes afterwards; null: no target
        int fHiddenLeft;            // hidden temporaries until the next start's clean-up
    } cases[] = {
        {"commit over a file", true, [](CReplacingStream& s) { WriteThen(s, [&] { EXPECT_EQ(s.Commit(), 0); }); },
         false, "new, and longer than the old bytes", 0},
        {"commit of a new file", false, [](CReplacingStream& s) { WriteThen(s, [&] { EXPECT_EQ(s.Commit(), 0); }); },
         false, "new, and longer than the old bytes", 0},
        {"discard", true, [](CReplacingStream& s) { WriteThen(s, [&] { s.Discard(); }); }, false, "old", 0},
        {"dropped without commit", true, [](CReplacingStream& s) { WriteThen(s, [] {}); }, false, "old", 0},
        {"dropped, new file", false, [](CReplacingStream& s) { WriteThen(s, [] {}); }, false, nullptr, 0},
        {"full disk", true,
         [](CReplacingStream& s) {
             const rlimit limit = {8, 8};
             setrlimit(RLIMIT_FSIZE, &limit);
             std::signal(SIGXFSZ, SIG_IGN);          // the write fails instead of ending the process
             const bool refused = !Write(s, "new, and longer than the old bytes");
             _exit(refused && s.Commit() == EFBIG ? 0 : 1);
         },
         true, "old", 0},
        {"killed before commit", true,
         [](CReplacingStream& s) { WriteThen(s, [] { kill(getpid(), SIGKILL); }); }, true, "old", 1},
        {"killed, new file", false, [](CReplacingStream& s) { WriteThen(s, [] { kill(getpid(), SIGKILL); }); },
         true, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        fs::remove_all(fFolder);
        fs::create_directory(fFolder);
        if (c.fOldTarget)
            WriteWholeFile(fTarget, "old");
        if (c.fInChild) {
            const std::function<bool(int)> ended = std::string(c.fWhat).starts_with("killed")
                                                       ? std::function<bool(int)>(testing::KilledBySignal(SIGKILL))
                                                       : std::function<bool(int)>(testing::ExitedWithCode(0));
            EXPECT_EXIT(
                {
                    std::unique_ptr<CReplacingStream> stream = Open();
                    if (!stream)
                        _exit(2);
                    c.fRun(*stream);
                    _exit(3);
                },
                ended, "");
        } else {
            std::unique_ptr<CReplacingStream> stream = Open();
            ASSERT_TRUE(stream);
            c.fRun(*stream);
        }
        EXPECT_EQ(fs::exists(fTarget), c.fExpected != nullptr);
        if (c.fExpected) {
            EXPECT_EQ(ReadWholeFile(fTarget), c.fExpected);
        }
        EXPECT_EQ(Names(false), c.fExpected ? std::vector<std::string>{"target.tif"} : std::vector<std::string>{});
        EXPECT_EQ(Names(true).size(), size_t(c.fHiddenLeft));
        // The next start removes what a process that ended left behind.
        EXPECT_EQ(gStreamFactory->RemoveStaleTemporaries(CFileSpec(fFolder.c_str())), c.fHiddenLeft);
        EXPECT_TRUE(Names(true).empty());
    }
}

// What stands at the target's name and is no plain file is never written through or replaced.
TEST_F(ReplacingStream, AFolderOrALinkIsRefused)
{
    const std::string elsewhere = fFolder + "/elsewhere";
    WriteWholeFile(elsewhere, "untouched");
    const struct {
        const char* fWhat;
        std::function<void(const std::string&)> fMake;
        const char* fReason;
    } cases[] = {
        {"folder", [](const std::string& path) { fs::create_directory(path); }, "it is a folder"},
        {"link to a file", [&](const std::string& path) { fs::create_symlink(elsewhere, path); }, "it is a link"},
        {"dangling link", [&](const std::string& path) { fs::create_symlink(fFolder + "/none", path); },
         "it is a link"},
        {"missing folder", [](const std::string&) {}, "no new file beside it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string target = std::string(c.fWhat) == "missing folder" ? fFolder + "/absent/x.tif"
                                                                            : fFolder + "/" + c.fWhat;
        c.fMake(target);
        EXPECT_EQ(gStreamFactory->NewReplacingStream(CFileSpec(target.c_str())), nullptr);
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fReason));
    }
    EXPECT_EQ(ReadWholeFile(elsewhere), "untouched");
    EXPECT_FALSE(fs::exists(fFolder + "/none"));
    EXPECT_TRUE(Names(true).empty());
}

// Two writers of one target never share a temporary file: each replaces the target whole, the
// running writer's temporary survives the clean-up, and the target keeps its permissions.
TEST_F(ReplacingStream, WritersOfOneTargetEachWriteTheirOwnFile)
{
    WriteWholeFile(fTarget, "old");
    fs::permissions(fTarget, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::unique_ptr<CReplacingStream> first = Open(), second = Open();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->GetFileSpec().GetPath(), second->GetFileSpec().GetPath());
    ASSERT_TRUE(Write(*first, "first, the longer one"));
    ASSERT_TRUE(Write(*second, "second"));
    EXPECT_EQ(gStreamFactory->RemoveStaleTemporaries(CFileSpec(fFolder.c_str())), 0);
    EXPECT_EQ(second->Commit(), 0);
    EXPECT_EQ(ReadWholeFile(fTarget), "second");
    EXPECT_EQ(first->Commit(), 0);
    EXPECT_EQ(ReadWholeFile(fTarget), "first, the longer one");
    const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    EXPECT_EQ(fs::status(fTarget).permissions(), kept);
    EXPECT_TRUE(Names(true).empty());
    EXPECT_NE(first->Commit(), 0);          // once only
}

// What a killed save left in the application's own folders is gone after the next start.
TEST_F(ReplacingStream, TheNextStartRemovesWhatAKilledSaveLeft)
{
    const std::string preferences = gPreferencesFolderSpec.GetPath();
    fs::create_directories(preferences);
    fTarget = preferences + "/app.plist";
    WriteWholeFile(fTarget, "old");
    EXPECT_EXIT(
        {
            std::unique_ptr<CReplacingStream> stream = Open();
            Write(*stream, "new");
            kill(getpid(), SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
    const auto hidden = [&] {
        int32_t count = 0;
        for (const auto& entry : fs::directory_iterator(preferences))
            count += entry.path().filename().string().starts_with(".app.plist.") ? 1 : 0;
        return count;
    };
    EXPECT_EQ(hidden(), 1);
    CreateStreamFactory();
    EXPECT_EQ(hidden(), 0);
    EXPECT_EQ(ReadWholeFile(fTarget), "old");
}
