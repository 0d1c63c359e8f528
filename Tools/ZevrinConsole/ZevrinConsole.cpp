// The debug console in a terminal: starts the foundation as the application does, then hands
// each command line to the console and prints every log entry it made, one per line.
//
//   ZevrinConsole [--script FILE]
//
// Lines come from the script, else from standard input. Two lines are the host's own: "\older"
// and "\newer" step through the typed lines and print the one they reach. What the host hears
// of the help files (none found, not saved, loaded) goes to standard error. The exit status is
// 0 at the end of the input, 2 when the script cannot be read or the arguments are wrong, 1 when
// the foundation cannot start.
#include "UApplicationStart.h"
#include "UDebugManager.h"
#include "UDebugPrint.h"
#include "UUserInterface.h"
#include "UUserInterfaceHeadless.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// The entries are printed from the log list; echoing them as well would print them twice.
void Quiet(const char*) {}

// What the host callback heard while a line ran: codes 1 to 4 with their texts.
std::vector<std::pair<int32_t, std::string>> gHeard;

// Runs with the log's pending lock held: it only takes notes.
void HostCallback(intptr_t, int32_t code, const char* text)
{
    if (code != 0)
        gHeard.emplace_back(code, text ? text : "");
}

void PrintHeard()
{
    for (const auto& [code, text] : gHeard) {
        switch (code) {
        case 1: std::fprintf(stderr, "ZevrinConsole: %s\n", text.c_str()); break;
        case 2: std::fprintf(stderr, "ZevrinConsole: no help file found\n"); break;
        case 3: std::fprintf(stderr, "ZevrinConsole: the help could not be saved\n"); break;
        case 4: std::fprintf(stderr, "ZevrinConsole: help file loaded\n"); break;
        default: break;
        }
    }
    gHeard.clear();
}

// The index in the log list of the first entry not printed yet.
int32_t gNextEntry = 0;

// Takes the pending entries into the log list and prints every entry after the last one
// printed: a saving of the log may have taken some there already.
void PrintEntries(bool print)
{
    int32_t last = gNextEntry - 1;
    for (int32_t index; (index = gDebugManager->TakePendingEntry()) >= 0;)
        last = index;
    for (; gNextEntry <= last; ++gNextEntry)
        if (print)
            std::printf("%s\n", gDebugManager->GetLogEntry(gNextEntry).c_str());
    std::fflush(stdout);
}

const char* const kUsage = "Usage: ZevrinConsole [--help] [--version] [--script FILE]\n"
                           "  Starts the foundation as the application does, hands each command line of FILE (else\n"
                           "  of the standard input) to the debug console and prints every log entry it made.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}
}   // namespace

int main(int argc, char** argv)
{
    const char* script = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ZevrinConsole %s\n", ZR_APPLICATION_VERSION);
            return 0;
        } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc && !script)
            script = argv[++i];
        else
            return Usage();
    }
    std::ifstream file;
    if (script) {
        file.open(script, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "ZevrinConsole: cannot read %s\n", script);
            return 2;
        }
    }
    std::istream& input = script ? static_cast<std::istream&>(file) : std::cin;
    const bool prompt = !script && isatty(STDIN_FILENO);

    SetDebugPrintHook(&Quiet);
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    try {
        StartFoundation();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ZevrinConsole: %s\n", failure.what());
        return 1;
    }
    if (!gDebugManager)
        return 1;
    // What the start logged is in the log file; the output holds the console's answers.
    PrintEntries(false);
    gDebugManager->SetCallback(&HostCallback, 0);
    gHeard.clear();

    std::string line;
    while (true) {
        if (prompt) {
            std::printf("> ");
            std::fflush(stdout);
        }
        if (!std::getline(input, line))
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "\\older" || line == "\\newer") {
            std::printf("%s\n", gDebugManager->StepHistory(line == "\\newer").c_str());
            std::fflush(stdout);
            continue;
        }
        gDebugManager->ExecuteCommand(line);
        PrintEntries(true);
        PrintHeard();
    }
    gDebugManager->SetCallback(nullptr, 0);
    gUserInterface = nullptr;
    return 0;
}
