// Writes a generated camera-body firmware package:
//
//   ZevrinMakePackage [--version N] [--minute M] [--damage KIND] OUTPUT
//
// The package is the generator's sample of that version (7 by default), made at the minute given,
// with the damage named (see --help for the kinds). The file is written under a temporary name and
// renamed when whole.
#include "UQPKGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns the exit status for a bad command line, so callers can print the help and leave in one
// statement.
int Usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--version N] [--minute M] [--damage KIND] OUTPUT\ndamage kinds:", program);
    for (const QPKGenerator::sDamageName& name : QPKGenerator::DamageNames())
        std::fprintf(stderr, " %s", name.fName);
    std::fprintf(stderr, "\n");
    return 2;
}

// Accepts a number only if the whole text is used and it lies in the range. Base 0 also takes
// hexadecimal and octal: "0x7" is 7, while "08" fails because parsing stops at the 8.
bool Number(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return end != text && *end == 0 && value >= low && value <= high;
}

}   // namespace

int main(int argc, char** argv)
{
    // A minute of -1 leaves the sample's own minute in place.
    long version = 7, minute = -1;
    QPKGenerator::eDamage damage = QPKGenerator::eDamage::kNone;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option given as the last argument has no value, matches no option branch and ends in
        // the usage text because of its dash.
        const bool hasValue = i + 1 < argc;
        if (argument == "--version" && hasValue) {
            if (!Number(argv[++i], 3, 8, version))
                return Usage(argv[0]);
        } else if (argument == "--minute" && hasValue) {
            if (!Number(argv[++i], 0, 59, minute))
                return Usage(argv[0]);
        } else if (argument == "--damage" && hasValue) {
            const char* kind = argv[++i];
            bool found = false;
            for (const QPKGenerator::sDamageName& name : QPKGenerator::DamageNames())
                if (std::strcmp(name.fName, kind) == 0) {
                    damage = name.fDamage;
                    found = true;
                }
            if (!found)
                return Usage(argv[0]);
        } else if (output.empty() && !argument.empty() && argument[0] != '-') {
            // Only the first plain argument is taken; a second one falls through to the usage
            // text.
            output = argument;
        } else {
            return Usage(argv[0]);
        }
    }
    if (output.empty())
        return Usage(argv[0]);

    QPKGenerator::sPackage package = QPKGenerator::SamplePackage(uint16_t(version));
    if (minute >= 0)
        package.fMinute = uint8_t(minute);
    package.fDamage = damage;
    const std::vector<uint8_t> bytes = QPKGenerator::MakePackage(package);

    // The data goes to a neighbouring name first, so a failed write leaves an existing OUTPUT as
    // it was.
    const std::string temporary = output + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", temporary.c_str());
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed first whatever the write gave, and closing can itself report a failed
    // flush. The rename is reached only when both succeeded.
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
