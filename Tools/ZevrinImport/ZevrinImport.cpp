// Imports a card's KVW captures into VXF files, one import job per capture on the capture
// flow's import server, as the application does: see --help.
#include "UApplicationStart.h"
#include "UCaptureFlowMacNG.h"
#include "UCardImport.h"
#include "UDebugPrint.h"
#include "UFileReference.h"
#include "UKeyCoderMac.h"
#include "UPreferences.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "USetupHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UUserInterfaceHeadless.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Printed on stdout by --help and on stderr after the reason by Usage. The exit codes it promises
// are set in main, so the two have to change together.
const char* const kHelp =
    "Usage: ZevrinImport [--help] [--version] [--manifest FILE] CARD [DESTINATION]\n"
    "  Imports every \".KVW\" capture under CARD/DCIM (searched recursively, in name order) into\n"
    "  DESTINATION/<yyyy-mm>.localized/Raw.localized/<name>.vxf, the month from the file's\n"
    "  modification date; without DESTINATION into the captures folder. A capture whose VXF stands\n"
    "  under its name there is reported as already imported and not converted again; a name taken\n"
    "  by another capture gets \"_1\", \"_2\" ... before \".vxf\". A DESTINATION inside CARD is\n"
    "  refused: the card is only read. Entries named \".KVW\" that are no file (a folder, a FIFO,\n"
    "  a device, a link to nothing) are listed as not imported, with the reason.\n"
    "  --manifest FILE  the card's manifest (as the capture generator writes it): each outcome\n"
    "                   is compared with the one it expects.\n"
    "  Prints a line per capture as it finishes, then a summary. Exits with 0 when every outcome\n"
    "  is as expected (without a manifest: every capture imported), 1 otherwise, 2 on bad usage.\n";

// Sensor type, encoding and byte order as the capture's file gives them; zeros and "?" for
// what cannot be read.
sExpected DescribeCapture(const std::string& path)
{
    // The numbers start at zero and the byte order at "?", so each part that cannot be read keeps
    // its placeholder and the capture still gets its line.
    sExpected d;
    d.fByteOrder = "?";
    std::ifstream in(path, std::ios::binary);
    char order[2] = {};
    // Two equal bytes are needed, the TIFF byte order mark: "II" or "MM" is taken over, while "IM"
    // or a file shorter than two bytes leaves "?".
    if (in.read(order, 2) && order[0] == order[1] && (order[0] == 'I' || order[0] == 'M'))
        d.fByteOrder = std::string(order, 2);
    // Opened read-only, as the file lies on the card.
    CRawImageFile document(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly), false, 0);
    if (!document.IsOpenFailed() && document.GetRawHeader()) {
        d.fSensorType = document.GetCCDType();
        d.fEncoding = CRawImageFileData::GetDataFormat(document.GetRawHeader(), kRawIfd);
    }
    return d;
}

std::string Relative(const std::string& path, const std::string& base)
{
    std::error_code error;
    const fs::path relative = fs::relative(path, base, error);
    // The condition covers both cases: on an error or an empty result the full path is shown. With
    // base "/d", "/d/2024-05.localized/Raw.localized/A.vxf" becomes
    // "2024-05.localized/Raw.localized/A.vxf".
    return error || relative.empty() ? path : relative.string();
}

// Returns the exit code for bad usage, so that main can return the call itself.
int Usage(const char* why)
{
    std::fprintf(stderr, "ZevrinImport: %s\n\n%s", why, kHelp);
    return 2;
}

void Quiet(const char*) {}
}   // namespace

int main(int argc, char** argv)
{
    RestartWithHugePages(argv);
    std::string manifestPath;
    std::vector<std::string> positional;
    // Options may stand before, between or after the folders. They are handled in order, so --help
    // or --version ends the run at once, unless a bad option came before it.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("%s %s\n", "ZevrinImport", ZR_APPLICATION_VERSION);
            return 0;
        } else if (a == "--manifest") {
            if (i + 1 >= argc)
                return Usage("missing value after --manifest");
            // Moves past the value, which would otherwise be taken as a folder or an option in the
            // next turn.
            manifestPath = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2)
        return Usage(positional.empty() ? "give the card" : "too many arguments");
    const std::string card = positional[0];
    std::error_code error;
    // With the error code given, a missing or unreadable folder answers false instead of throwing.
    // Like the other usage checks it comes before the engine is started, so a bad call returns
    // without having to stop anything.
    if (!fs::is_directory(fs::path(card) / "DCIM", error))
        return Usage(("no DCIM folder on " + card).c_str());
    std::map<std::string, sExpected> manifest;
    if (!manifestPath.empty()) {
        std::string why;
        if (!ReadManifest(manifestPath, manifest, why)) {
            std::fprintf(stderr, "ZevrinImport: %s\n", why.c_str());
            return 2;
        }
    }

    // The application's start: the foundation, then the engine in the application's order (the
    // whole-settings presets, whose import setting every capture gets, come with it). Ended in
    // reverse order.
    SetDebugPrintHook(&Quiet);      // the log goes to its file, not to the output
    // Declared before the engine and its stop guard: locals are destroyed in reverse order, so the
    // object behind gUserInterface still exists while StopEngine runs.
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    sEngine engine;
    try {
        StartFoundation();
        engine = StartEngine(nullptr, nullptr, nullptr, nullptr);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ZevrinImport: %s\n", failure.what());
        return 1;
    }
    // Stops the engine on every way out of main from here on. It is declared after the try block,
    // so a start that threw returns without calling StopEngine.
    struct sStop {
        sEngine& fEngine;
        ~sStop() { StopEngine(fEngine); }
    } stop{engine};
    CCaptureFlow* flow = engine.fCaptureFlow;

    std::string destination;
    if (positional.size() == 2) {
        // A relative destination is resolved against the working directory.
        destination = fs::absolute(positional[1], error).string();
    } else if (const CFileSpec* captures =
                   gPreferences ? gPreferences->GetRecent(CPreferences::kRecent, 0, CPreferences::kCaptureList)
                                : nullptr) {
        destination = captures->GetPath();
    }
    int exitCode = 0;
    // Has to come before EnsureFolder in the next branch, which could otherwise create the
    // destination on the card.
    if (!destination.empty() && IsInsideFolder(destination, card)) {
        // The card is only ever read.
        std::fprintf(stderr, "ZevrinImport: the destination %s lies inside the card %s; nothing is imported\n",
                     destination.c_str(), card.c_str());
        exitCode = 2;
    } else if (destination.empty() || !gStreamFactory ||
               !gStreamFactory->EnsureFolder(CFileSpec(destination.c_str()), true)) {
        std::fprintf(stderr, "ZevrinImport: no destination folder%s%s\n", destination.empty() ? "" : " ",
                     destination.c_str());
        exitCode = 1;
    } else {
        std::vector<sNotACapture> notCaptures;
        const std::vector<std::string> captures = FindCardCaptures(card, &notCaptures);
        std::printf("Card: %s\nCaptures: %zu\nDestination: %s\n", card.c_str(), captures.size(), destination.c_str());
        std::fflush(stdout);
        // One importer serves all captures. It lives in this block and is thus destroyed before
        // the stop guard ends the engine whose flow it uses.
        CCardImporter importer(flow, destination);
        const auto start = std::chrono::steady_clock::now();
        int32_t imported = 0, alreadyImported = 0, expectedFailures = 0, unexpected = 0;
        // Only the presence of a name counts; it is used after the loop to find manifest entries
        // that no capture matched.
        std::map<std::string, bool> seen;
        for (size_t i = 0; i < captures.size(); ++i) {
            // The manifest is searched by the name without folder and extension:
            // "DCIM/100/A0001.KVW" is looked up as "A0001".
            const std::string name = fs::path(captures[i]).stem().string();
            const auto expected = manifest.find(name);
            const bool known = expected != manifest.end();
            // For a capture the manifest knows, the sensor type, encoding and byte order printed
            // are the manifest's; the file is opened for them only when there is no entry.
            const sExpected described = known ? expected->second : DescribeCapture(captures[i]);
            seen[name] = true;

            const sCaptureOutcome outcome = importer.ImportCapture(captures[i]);
            std::string result;
            // Tested before the plain success, as both have result 0 and the capture would
            // otherwise count as newly imported.
            if (outcome.fResult == 0 && outcome.fAlreadyImported) {
                ++alreadyImported;
                result = "already imported as " + Relative(outcome.fPath, destination);
            } else if (outcome.fResult == 0) {
                ++imported;
                result = Relative(outcome.fPath, destination);
            } else {
                result = outcome.fText + " (" + std::to_string(outcome.fResult) + ")";
                if (!outcome.fLogLine.empty())
                    result += ": " + outcome.fLogLine;
            }
            bool asExpected = outcome.fResult == 0;
            // With a manifest, success alone does not decide. For an entry "refused" with code
            // -14, result -14 is as expected, while -2 or 0 is not; without a code any failure
            // will do. A capture the manifest does not name is unexpected even when it was
            // imported.
            if (!manifest.empty()) {
                if (!known)
                    asExpected = false;
                else if (ExpectsImport(expected->second.fOutcome))
                    asExpected = outcome.fResult == 0;
                else
                    asExpected = outcome.fResult != 0 &&
                                 (!expected->second.fHasCode || expected->second.fCode == outcome.fResult);
                if (outcome.fResult != 0 && asExpected)
                    ++expectedFailures;
            }
            // Counted apart from the import: a capture that should have been refused but was
            // imported raises both the imported and the unexpected count, so the summary's numbers
            // need not add up to the captures.
            if (!asExpected)
                ++unexpected;
            std::printf("[%zu/%zu] %s: sensor type %d, encoding %d, byte order %s, %s, %.2f s%s\n", i + 1,
                        captures.size(), fs::path(captures[i]).filename().c_str(), described.fSensorType,
                        described.fEncoding, described.fByteOrder.c_str(), result.c_str(), outcome.fSeconds,
                        asExpected ? "" : " [unexpected]");
            // Brings each line out as its capture finishes, also when stdout is a pipe or a file
            // and therefore buffered in blocks.
            std::fflush(stdout);
        }
        // The opposite direction of the check in the loop: entries whose capture was never found
        // on the card. Without a manifest there is nothing to go through.
        for (const auto& [name, entry] : manifest)
            if (!seen.count(name)) {
                std::printf("%s: in the manifest but not on the card [unexpected]\n", name.c_str());
                ++unexpected;
            }
        // Entries named as captures that no capture can be read from: not imported, and why.
        for (const sNotACapture& other : notCaptures) {
            // The path is shortened by its text alone, without asking the file system, so a link
            // is shown under its own name and not its target's.
            std::printf("%s: not imported, %s\n", fs::path(other.fPath).lexically_relative(card).c_str(),
                        other.fWhy.c_str());
            // These count as unexpected with or without a manifest, so a single one makes the exit
            // code 1.
            ++unexpected;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Imported: %d, expected failures: %d, unexpected outcomes: %d, total %.2f s\n", imported,
                    expectedFailures, unexpected, seconds);
        // A second run over a card of three imported captures prints "Imported: 0" and "Already
        // imported: 3", and still exits with 0.
        if (alreadyImported > 0)
            std::printf("Already imported: %d\n", alreadyImported);
        if (!notCaptures.empty()) {
            std::string names;
            // Builds one line such as "A.KVW (it is a folder), B.KVW (it is a FIFO)", the
            // separator going before every name but the first.
            for (const sNotACapture& other : notCaptures)
                names += (names.empty() ? "" : ", ") + fs::path(other.fPath).filename().string() + " (" + other.fWhy + ")";
            std::printf("Not imported: %zu: %s\n", notCaptures.size(), names.c_str());
        }
        exitCode = unexpected == 0 ? 0 : 1;
    }

    // The refused destinations also end here with their codes; the stop guard then ends the engine
    // as main returns.
    return exitCode;
}
