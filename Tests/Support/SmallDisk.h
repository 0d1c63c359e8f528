#pragma once
// A command run with one folder on a small disk of its own, which fills as a real disk does: a
// size-limited tmpfs mounted over the folder inside a private mount namespace (unshare -m, as
// root), so that nothing outside the command sees it. What the command left in the folder is
// copied out before the namespace ends.
#include "ExternalProgram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/wait.h>

struct sSmallDiskRun {
    bool fSkipped = false;          // this machine cannot mount such a disk
    std::string fWhy;
    sCommandResult fRun;            // the command's status and output
};

inline sSmallDiskRun RunOnSmallDisk(const std::string& folder, uint32_t kibibytes, const std::string& command,
                                    const std::string& copy)
{
    constexpr int kNoMount = 97;
    sSmallDiskRun result;
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(kibibytes) +
                               "k zr-small-disk \"$0\" || exit " + std::to_string(kNoMount) +
                               "; sh -c \"$1\"; status=$?; cp -a \"$0/.\" \"$2/\"; exit $status";
    const auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (const char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    result.fRun = RunCommand("unshare -m sh -c " + quoted(script) + " " + quoted(folder) + " " + quoted(command) + " " +
                             quoted(copy));
    if (result.fRun.fStatus == -1 || (WIFEXITED(result.fRun.fStatus) && WEXITSTATUS(result.fRun.fStatus) == kNoMount) ||
        (WIFEXITED(result.fRun.fStatus) && WEXITSTATUS(result.fRun.fStatus) == 1 &&
         result.fRun.fOutput.rfind("unshare:", 0) == 0)) {
        result.fSkipped = true;
        result.fWhy = "no private tmpfs can be mounted here (unshare -m and mount need root): " + result.fRun.fOutput;
    }
    return result;
}

// What a run left in the copy of its disk: no hidden file, but the folders' ".localized" marks.
inline void ExpectNoHiddenFiles(const std::string& copy)
{
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(copy, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        EXPECT_TRUE(!name.starts_with(".") || name == ".localized") << it->path();
    }
}
