// Exports captures with the application's export presets, one file and preset at a time, as the
// front end's export tasks will: see --help.
#include "UCaptureExport.h"
#include "UCardImport.h"
#include "UDebugPrint.h"
#include "UCaptureFolders.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
const char* const kHelp =
    "Usage: ZevrinExport [--help] [--version] [--preset dng|full|half|preview]... [--manifest FILE] SOURCE DESTINATION\n"
    "  Exports every capture of SOURCE with each chosen preset (all four when none is given), one\n"
    "  file at a time in name order, into\n"
    "  DESTINATION/<yyyy-mm>.localized/<preset folder>.localized/<name>.dng or .jpg.\n"
    "  SOURCE is a capture folder (the \".vxf\" files of its raw folders, the month the one of the\n"
    "  month folder they are in, and those in the folder itself, as a tethered session writes them,\n"
    "  the month from the file's modification date) or a card (the \".KVW\" files under its DCIM\n"
    "  folder, exported straight from the card without an import; the month from the file's\n"
    "  modification date).\n"
    "  Presets: dng (DNG), full (JPEG full size), half (JPEG half size), preview (JPEG fast preview).\n"
    "  --manifest FILE  the card's manifest (as the capture generator writes it): a capture it\n"
    "                   expects to import must export, one it expects refused must fail.\n"
    "  Prints a line per export as it ends, then a summary. Exits with 0 when every outcome is as\n"
    "  expected (without a manifest: every export written), 1 otherwise, 2 on bad usage.\n";

// The return value is the exit code for bad usage, so main can end with "return Usage(...)". The
// reason and the help go to stderr, which leaves stdout to the export lines.
int Usage(const char* why)
{
    std::fprintf(stderr, "ZevrinExport: %s\n\n%s", why, kHelp);
    return 2;
}

// A debug print hook that drops every line it is handed; main installs it before the application
// is built, so lines logged during the start are dropped as well.
void Quiet(const char*) {}

// Why nothing can be exported into the folder (made when missing); empty when it can.
std::string DestinationProblem(const std::string& folder)
{
    // All checks use the error_code overloads: a folder that cannot be looked at becomes a text
    // for the user instead of an exception, since main calls this outside its try block.
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (fs::exists(status) && !fs::is_directory(status))
        return "it is not a folder";
    // create_directories may return false without an error, for instance when the folder turns out
    // to exist, so false alone is not taken as a failure.
    if (!fs::exists(status) && !fs::create_directories(folder, error) && error)
        return error.message();
    // An existing folder may still refuse new entries: making files in it needs both write and
    // search permission. errno is read straight after the call, before anything can change it.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

// The ".vxf" files of the capture folder's raw folders and those in the folder itself (a tethered
// session's capture folder holds its captures so), in name order.
std::vector<std::string> FindCaptureFolderFiles(const std::string& folder)
{
    const std::string rawFolder = CanonicFolderName("Locations#10", "Raw", true);
    std::vector<std::string> found;
    std::error_code error;
    // The walk ends at the first error of the iterator itself and keeps what it has found.
    // is_regular_file writes to the same variable, but the increment sets it anew before the loop
    // test, so one odd entry does not end the walk.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        // Names starting with a dot are passed over, so "._A.vxf" is not taken for a capture.
        // Depth 0 means directly in the given folder; deeper files count when their parent carries
        // the raw folder's name, whatever month folder that is in.
        if (it->is_regular_file(error) && path.extension() == ".vxf" && path.filename().string()[0] != '.' &&
            (path.parent_path().filename() == rawFolder || it.depth() == 0))
            found.push_back(path.string());
    }
    // Two month folders can hold the same file name; the full path then decides, which keeps the
    // order the same from run to run.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        const std::string na = fs::path(a).filename().string(), nb = fs::path(b).filename().string();
        return na != nb ? na < nb : a < b;
    });
    return found;
}

// The manifest's entry of a file: by its name, or by the name an import's "_<n>" was added to.
const sExpected* FindExpected(const std::map<std::string, sExpected>& manifest, std::string name)
{
    // Each round drops one trailing "_<digits>", so the loop must end. With only "A_12" in the
    // manifest, "A_12_3" fails, becomes "A_12" and is found; the full name is tried first, so a
    // capture whose own name ends in a number keeps its entry. "A_" and "A_x" are not shortened
    // and give null. The result points into the manifest, which must outlive it.
    for (;;) {
        if (const auto found = manifest.find(name); found != manifest.end())
            return &found->second;
        const size_t underscore = name.rfind('_');
        if (underscore == std::string::npos || underscore + 1 == name.size() ||
            name.find_first_not_of("0123456789", underscore + 1) != std::string::npos)
            return nullptr;
        name.erase(underscore);
    }
}

// For display: when no relative path can be formed, the full path is shown instead.
std::string Relative(const std::string& path, const std::string& base)
{
    std::error_code error;
    const fs::path relative = fs::relative(path, base, error);
    return error || relative.empty() ? path : relative.string();
}
}   // namespace

int main(int argc, char** argv)
{
    RestartWithHugePages(argv);
    std::string manifestPath;
    std::vector<int32_t> presets;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Arguments are handled in order, so a bad one ahead of --help or --version still ends the
        // run as bad usage.
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("%s %s\n", "ZevrinExport", ZR_APPLICATION_VERSION);
            return 0;
        } else if (a == "--manifest" || a == "--preset") {
            if (i + 1 >= argc)
                return Usage(("missing value after " + a).c_str());
            // The next argument is taken as the value whatever it looks like, even with a leading
            // dash.
            const std::string value = argv[++i];
            if (a == "--manifest") {
                manifestPath = value;
            } else {
                const int32_t preset = ExportPresetFromWord(value);
                if (preset < 0)
                    return Usage(("unknown preset " + value).c_str());
                // A repeated preset is kept once, at its first place: full, dng, full runs full
                // and then dng. Otherwise the same file would be exported twice and counted twice.
                if (std::find(presets.begin(), presets.end(), preset) == presets.end())
                    presets.push_back(preset);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" or an empty argument does not come here; it counts as a positional one.
            return Usage(("unknown option " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2)
        return Usage(positional.size() < 2 ? "give the source and the destination" : "too many arguments");
    if (presets.empty())
        presets = {kExportDNG, kExportFullSize, kExportHalfSize, kExportFastPreview};
    std::error_code error;
    const std::string source = positional[0];
    if (!fs::is_directory(source, error))
        return Usage(("no folder " + source).c_str());
    // The presence of a DCIM folder alone decides for the whole run whether the source is searched
    // as a card or as a capture folder.
    const bool card = fs::is_directory(fs::path(source) / "DCIM", error);
    std::map<std::string, sExpected> manifest;
    if (!manifestPath.empty()) {
        std::string why;
        if (!ReadManifest(manifestPath, manifest, why)) {
            std::fprintf(stderr, "ZevrinExport: %s\n", why.c_str());
            return 2;
        }
    }
    // Refused before the path is made absolute, so that an empty argument is reported as missing
    // and not as some folder.
    if (positional[1].empty())
        return Usage("give the destination");
    const std::string destination = fs::absolute(positional[1], error).string();
    // The destination is checked once, before any export: each would fail alike.
    if (const std::string why = DestinationProblem(destination); !why.empty()) {
        std::fprintf(stderr, "ZevrinExport: cannot export into %s: %s\n", destination.c_str(), why.c_str());
        return 2;
    }

    SetDebugPrintHook(&Quiet);      // the log goes to its file, not to the output
    int exitCode = 0;
    try {
        CExportApplication application;
        const std::vector<std::string> files = card ? FindCardCaptures(source) : FindCaptureFolderFiles(source);
        std::string presetWords;
        for (const int32_t preset : presets)
            presetWords += (presetWords.empty() ? "" : ", ") + std::string(ExportPresetWord(preset));
        std::printf("Source: %s (%s)\nFiles: %zu\nPresets: %zu (%s)\nDestination: %s\n", source.c_str(),
                    card ? "card" : "capture folder", files.size(), presets.size(), presetWords.c_str(),
                    destination.c_str());
        std::fflush(stdout);

        // Declared after the application it holds a reference to, so it is destroyed first.
        CCaptureExporter exporter(application, destination);
        const auto start = std::chrono::steady_clock::now();
        // Counts exports, not files: 12 files with 2 presets number their lines up to 24.
        const size_t total = files.size() * presets.size();
        size_t index = 0;
        int32_t exported = 0, expectedFailures = 0, unexpected = 0;
        for (const std::string& file : files) {
            const std::string name = fs::path(file).filename().string();
            // Looked up by the name without extension, once per file, as the entry holds for all
            // presets. Null when the manifest does not know the capture.
            const sExpected* expected = FindExpected(manifest, fs::path(file).stem().string());
            for (const int32_t preset : presets) {
                const sExportOutcome outcome = exporter.ExportFile(file, preset);
                bool asExpected = outcome.fResult == 0;
                if (!manifest.empty()) {
                    // Both sides must agree: expected to import and written, or expected refused
                    // and failed. A capture without an entry is unexpected even when its export
                    // succeeds.
                    asExpected = expected && ExpectsImport(expected->fOutcome) == (outcome.fResult == 0);
                    if (asExpected && outcome.fResult != 0)
                        ++expectedFailures;
                }
                std::string result;
                if (outcome.fResult == 0) {
                    ++exported;
                    result = Relative(outcome.fPath, destination) + ", " + std::to_string(outcome.fWidth) + " x " +
                             std::to_string(outcome.fHeight);
                } else {
                    result = outcome.fText + " (" + std::to_string(outcome.fResult) + ")";
                    if (!outcome.fLogLine.empty())
                        result += ": " + outcome.fLogLine;
                }
                if (!asExpected)
                    ++unexpected;
                std::printf("[%zu/%zu] %s -> %s: %s, %.2f s%s\n", ++index, total, name.c_str(),
                            ExportPresetWord(preset), result.c_str(), outcome.fSeconds,
                            asExpected ? "" : " [unexpected]");
                // Flushed per export, so that progress shows at once when the output goes to a
                // pipe or file.
                std::fflush(stdout);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Exported: %d, expected failures: %d, unexpected outcomes: %d, total %.2f s\n", exported,
                    expectedFailures, unexpected, seconds);
        // Expected failures do not spoil the exit code, and a source without captures gives 0.
        exitCode = unexpected == 0 ? 0 : 1;
    } catch (const std::exception& failure) {
        // Reached when the application cannot start or an export throws. Lines already printed
        // stand, but the summary is left out.
        std::fprintf(stderr, "ZevrinExport: %s\n", failure.what());
        exitCode = 1;
    }
    return exitCode;
}
