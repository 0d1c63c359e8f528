/*
 * Turns the text of a session script into a list of commands without running any of them.
 * ParseTetherScript cuts each line into words and offers them first to ParseLiveVideoOrFirmware,
 * then to ParseCommand, which hands what it doesn't know to ParseCaptureCommand. The names of
 * backs and packages gather in two sets while the lines are read, so a name counts only from the
 * line that introduces it. The helpers put a bare reason into `why`, and ParseTetherScript adds
 * the line number and stops at the first bad line.
 */
#include "UTetherScript.h"

#include "UQPKGenerator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

namespace {

// A whole word as a number from 0 to `limit`; `value` is written only on success. The sign test
// comes first because strtoull accepts "-1" and wraps it round to a huge number instead of
// failing.
bool ParseUnsigned(const std::string& word, int base, uint64_t limit, uint64_t& value)
{
    if (word.empty() || word[0] == '-' || word[0] == '+')
        return false;
    // strtoull sets errno on overflow but doesn't clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(word.c_str(), &end, base);
    // Text left over, as the "x" of "12x", shows in `end`. Overflow needs the errno test: strtoull
    // then returns the largest value, which a limit of UINT64_MAX would let through.
    if (errno != 0 || !end || *end != '\0' || parsed > limit)
        return false;
    value = parsed;
    return true;
}

// Only these two spellings count, in lower case; any other word leaves `value` as it was.
bool ParseYesNo(const std::string& word, bool& value)
{
    if (word == "yes" || word == "no") {
        value = word == "yes";
        return true;
    }
    return false;
}

// Compares with the words of TetherGenerationName, so the spelling is kept in one place. A new
// generation must join the list in this loop as well as that switch, or scripts can't name it.
bool ParseGeneration(const std::string& word, eSimGeneration& generation)
{
    for (eSimGeneration g : {eSimGeneration::kFirstGeneration, eSimGeneration::kR36, eSimGeneration::kOstra,
                             eSimGeneration::kX1006})
        if (word == TetherGenerationName(g)) {
            generation = g;
            return true;
        }
    return false;
}

// A `key=value` word split in two; false with the reason.
bool SplitSetting(const std::string& word, std::string& key, std::string& value, std::string& why)
{
    // Splits at the first '=', so "a=b=c" gives the key "a" and the value "b=c". An empty key is
    // refused here, an empty value is left to the parser of that key.
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
        why = "\"" + word + "\" is no key=value";
        return false;
    }
    key = word.substr(0, equals);
    value = word.substr(equals + 1);
    return true;
}

// One `key=value` of a back line into the back's settings; false with the reason.
bool ParseBackSetting(const std::string& word, sTetherBackSpec& back, std::string& why)
{
    std::string key, value;
    if (!SplitSetting(word, key, value, why))
        return false;
    // Stays 0 when ParseUnsigned fails, so the casts below then store 0. That has no effect, since
    // a failed line's command never reaches the list.
    uint64_t number = 0;
    bool ok = false;
    if (key == "generation") {
        ok = ParseGeneration(value, back.fGeneration);
    } else if (key == "sensor") {
        // Zero is a valid type here, because the spec marks an unset sensor with -1.
        ok = ParseUnsigned(value, 10, 255, number);
        back.fSensorType = int32_t(number);
    } else if (key == "loader") {
        ok = ParseYesNo(value, back.fLoader);
    } else if (key == "not-ready") {
        ok = ParseUnsigned(value, 10, 1000, number);
        back.fNotReadyInquiries = uint32_t(number);
    } else if (key == "calibration") {
        ok = ParseYesNo(value, back.fCalibration);
    } else if (key == "serial") {
        // Zero is refused since it is the spec's mark for a back that gets a serial of its own;
        // guid and revision refuse it for the same kind of reason.
        ok = ParseUnsigned(value, 10, 999999, number) && number != 0;
        back.fSerial = uint32_t(number);
    } else if (key == "guid") {
        // The prefix is optional: "0x1F" and "1F" both give 31. A bare "0x" leaves no digits and
        // is refused as an empty word.
        const std::string digits = value.compare(0, 2, "0x") == 0 ? value.substr(2) : value;
        // Parsed straight into the 64-bit field. With the limit at UINT64_MAX, more than 16
        // significant digits are caught by the overflow test in ParseUnsigned.
        ok = ParseUnsigned(digits, 16, UINT64_MAX, back.fGuid) && back.fGuid != 0;
    } else if (key == "status-page") {
        ok = ParseYesNo(value, back.fStatusPage);
    } else if (key == "revision") {
        ok = ParseUnsigned(value, 10, 65535, number) && number != 0;
        back.fRevision = uint16_t(number);
    } else {
        why = "unknown back setting \"" + key + "\"";
        return false;
    }
    // One message serves all keys, so a branch above only has to set `ok`; unknown keys have
    // already returned with their own reason.
    if (!ok)
        why = "bad value \"" + value + "\" for " + key;
    return ok;
}

// ---- Captures ----

// One `key=value` of a capture-settings line; false with the reason.
bool ParseCaptureSetting(const std::string& word, sTetherCaptureSettings& settings, std::string& why)
{
    std::string key, value;
    if (!SplitSetting(word, key, value, why))
        return false;
    uint64_t number = 0;
    bool ok = false;
    if (key == "width" || key == "height") {
        // Even sides of a colour mosaic, small enough for a test.
        ok = ParseUnsigned(value, 10, 4096, number) && number >= 16 && number % 2 == 0;
        (key == "width" ? settings.fWidth : settings.fHeight) = int32_t(number);
    } else if (key == "compressed") {
        ok = ParseYesNo(value, settings.fCompressed);
    } else if (key == "card") {
        ok = ParseYesNo(value, settings.fCard);
    } else if (key == "multishot") {
        ok = ParseYesNo(value, settings.fMultiShot);
    } else if (key == "preview") {
        // The settings' default of 0 can't be written in a script: "preview=0" is refused, and 0
        // remains only when the key is left out.
        ok = value == "8" || value == "16";
        settings.fPreviewBits = value == "16" ? 16 : 8;
    } else {
        why = "unknown capture setting \"" + key + "\"";
        return false;
    }
    if (!ok)
        why = "bad value \"" + value + "\" for " + key +
              (key == "compressed" || key == "card" || key == "multishot" ? "" : key == "preview" ? " (8 or 16)" : " (even, 16 to 4096)");
    return ok;
}

// One `key=N:M` of a shot-fault line; false with the reason.
bool ParseShotFault(const std::string& word, sTetherShotFault& fault, std::string& why)
{
    std::string key, value;
    if (!SplitSetting(word, key, value, why))
        return false;
    // Checked before the value, because everything below takes a key that isn't "light" to be
    // "moved".
    if (key != "light" && key != "moved") {
        why = "unknown shot fault \"" + key + "\"";
        return false;
    }
    const bool light = key == "light";
    const size_t colon = value.find(':');
    uint64_t entry = 0, amount = 0;
    // "light=3:40" gives entry 3 and amount 40. The test for a missing colon must stay first, as
    // npos + 1 wraps to 0 and would read the whole value as the amount. A light of 0 percent is
    // allowed, a move of 0 pixels is not.
    if (colon == std::string::npos || !ParseUnsigned(value.substr(0, colon), 10, 15, entry) || entry == 0 ||
        !ParseUnsigned(value.substr(colon + 1), 10, light ? 400 : 16, amount) || (!light && amount == 0)) {
        why = "bad value \"" + value + "\" for " + key +
              (light ? " (N:PERCENT, N from 1 to 15, PERCENT up to 400)"
                     : " (N:PIXELS, N from 1 to 15, PIXELS 1 to 16)");
        return false;
    }
    (light ? fault.fDimEntry : fault.fMovedEntry) = int32_t(entry);
    (light ? fault.fLightPercent : fault.fMovedPixels) = int32_t(amount);
    return true;
}

// The capture commands; false with the reason when the line is one of them and wrong, or when
// it is none of them (`known` false then).
bool ParseCaptureCommand(const std::vector<std::string>& words,
                         const std::function<bool(const std::string&)>& knownBack, sTetherCommand& command, bool& known,
                         std::string& why)
{
    // The caller guarantees at least one word; ParseTetherScript skips lines that have none.
    const std::string& verb = words[0];
    const size_t arguments = words.size() - 1;
    // Set ahead of the branches, so that each of their early returns means "one of these, but
    // wrong". Only the end of the function takes it back.
    known = true;
    if (verb == "capture-settings") {
        if (arguments < 1) {
            why = "capture-settings needs a back's name";
            return false;
        }
        command.fKind = eTetherCommand::kCaptureSettings;
        command.fName = words[1];
        // No reason is set here because knownBack has already written it into the same string as
        // `why`.
        if (!knownBack(command.fName))
            return false;
        // The command is new for each line, so keys left out take the struct's defaults and not
        // the values of an earlier capture-settings line.
        for (size_t i = 2; i < words.size(); ++i)
            if (!ParseCaptureSetting(words[i], command.fCaptureSettings, why))
                return false;
        return true;
    }
    if (verb == "remote-mode") {
        command.fKind = eTetherCommand::kRemoteMode;
        // Remains 0 without cancel-after, which is why an explicit 0 is refused below.
        uint64_t seconds = 0;
        // rfind at position 0 is a "starts with" test, and 13 is the length of "cancel-after=".
        // The count of arguments is tested first, which keeps words[1] and words[2] within the
        // vector.
        if (arguments < 1 || arguments > 2 || (words[1] != "kvw" && words[1] != "vxf") ||
            (arguments == 2 && (words[2].rfind("cancel-after=", 0) != 0 ||
                                !ParseUnsigned(words[2].substr(13), 10, 3600, seconds) || seconds == 0))) {
            why = "remote-mode takes kvw or vxf and at most cancel-after=S (1 to 3600 seconds)";
            return false;
        }
        command.fKvw = words[1] == "kvw";
        // Written even when it is 0, to replace the default of 30 that is meant for wait-event.
        command.fSeconds = double(seconds);
        return true;
    }
    if (verb == "release") {
        command.fKind = eTetherCommand::kRelease;
        uint64_t count = 1;
        uint64_t cut = 0;
        // The index at which cut= may stand: 2 right after the name, 3 once a count has been read.
        // For "release A 3 cut=500" it is 3 and the line has four words; for "release A cut=500"
        // it is 2 with three words.
        size_t next = 2;
        // A third word that doesn't begin with cut= has to be the count, so a misspelt cut is
        // reported as a bad count.
        if (arguments >= 2 && words[2].rfind("cut=", 0) != 0) {
            if (!ParseUnsigned(words[2], 10, 100, count) || count == 0) {
                why = "release takes a back's name and at most one count from 1 to 100, then at most cut=BYTES (above 0)";
                return false;
            }
            next = 3;
        }
        // One word beyond `next` is the most a line may have, and that word must be the cut. The
        // limit of 1 << 30 fits the 32-bit field it is cast to.
        if (arguments < 1 || words.size() > next + 1 ||
            (words.size() == next + 1 &&
             (words[next].rfind("cut=", 0) != 0 || !ParseUnsigned(words[next].substr(4), 10, 1u << 30, cut) ||
              cut == 0))) {
            why = "release takes a back's name and at most one count from 1 to 100, then at most cut=BYTES (above 0)";
            return false;
        }
        command.fName = words[1];
        command.fCount = int32_t(count);
        command.fCut = uint32_t(cut);
        return knownBack(command.fName);
    }
    if (verb == "transfer") {
        command.fKind = eTetherCommand::kTransfer;
        uint64_t index = 0;
        // The index counts from 0, so unlike the counts elsewhere 0 is accepted.
        if (arguments != 2 || !ParseUnsigned(words[2], 10, 9999, index)) {
            why = "transfer takes a back's name and a storage index from 0 to 9999";
            return false;
        }
        command.fName = words[1];
        command.fIndex = int32_t(index);
        return knownBack(command.fName);
    }
    if (verb == "capture") {
        command.fKind = eTetherCommand::kCapture;
        static const std::pair<const char*, int32_t> kTypes[] = {{"single", 0}, {"four", 1}, {"sixteen", 2}};
        // A wrong number of arguments gives the end pointer too, so one test below covers both
        // mistakes and words[2] is read only when it exists.
        const auto* type = arguments == 2 ? std::find_if(std::begin(kTypes), std::end(kTypes),
                                                         [&](const auto& t) { return words[2] == t.first; })
                                          : std::end(kTypes);
        if (type == std::end(kTypes)) {
            why = "capture takes a back's name and single, four or sixteen";
            return false;
        }
        command.fName = words[1];
        command.fCaptureType = type->second;
        return knownBack(command.fName);
    }
    if (verb == "shot-fault") {
        command.fKind = eTetherCommand::kShotFault;
        if (arguments < 1) {
            why = "shot-fault needs a back's name";
            return false;
        }
        command.fName = words[1];
        if (!knownBack(command.fName))
            return false;
        // With nothing after the name the command keeps the struct's defaults, whose entries of -1
        // stand for no fault. Light and moved fill separate fields, so one line may set both.
        for (size_t i = 2; i < words.size(); ++i)
            if (!ParseShotFault(words[i], command.fShotFault, why))
                return false;
        return true;
    }
    // `why` is left alone here, and the caller supplies the reason for an unknown verb.
    known = false;
    return false;
}

// One line's words into a command; false with the reason.
bool ParseCommand(const std::vector<std::string>& words, std::set<std::string>& backs, sTetherCommand& command,
                  std::string& why)
{
    const std::string& verb = words[0];
    const size_t arguments = words.size() - 1;
    // Writes the reason as well as giving the answer, so callers can return its result directly.
    // ParseCaptureCommand receives it as a function and needs no access to the set.
    auto knownBack = [&](const std::string& name) {
        if (backs.count(name))
            return true;
        why = "no back named \"" + name + "\" is configured above";
        return false;
    };
    if (verb == "back") {
        if (arguments < 1) {
            why = "back needs a name";
            return false;
        }
        command.fKind = eTetherCommand::kBack;
        command.fBack.fName = words[1];
        // insert reports a name that was already there. The name is entered before its settings
        // are read, which does no harm: a bad setting ends the whole parse.
        if (!backs.insert(words[1]).second) {
            why = "the back \"" + words[1] + "\" is configured twice";
            return false;
        }
        for (size_t i = 2; i < words.size(); ++i)
            if (!ParseBackSetting(words[i], command.fBack, why))
                return false;
        return true;
    }
    if (verb == "plug" || verb == "unplug" || verb == "replug") {
        if (arguments != 1) {
            why = verb + " needs one back's name";
            return false;
        }
        command.fKind = verb == "plug" ? eTetherCommand::kPlug
                        : verb == "unplug" ? eTetherCommand::kUnplug
                                           : eTetherCommand::kReplug;
        command.fName = words[1];
        return knownBack(command.fName);
    }
    if (verb == "tick") {
        command.fKind = eTetherCommand::kTick;
        uint64_t count = 1;
        // "tick" alone keeps the count of 1. The size of the line is tested before words[1] is
        // read.
        if (arguments > 1 || (arguments == 1 && (!ParseUnsigned(words[1], 10, 100000, count) || count == 0))) {
            why = "tick takes at most one count from 1 to 100000";
            return false;
        }
        command.fCount = int32_t(count);
        return true;
    }
    if (verb == "wait-event") {
        command.fKind = eTetherCommand::kWaitEvent;
        uint64_t event = 0;
        // The event number travels in fCount, and 0 is a valid event.
        if (arguments < 1 || !ParseUnsigned(words[1], 10, 255, event)) {
            why = "wait-event needs an event number from 0 to 255";
            return false;
        }
        command.fCount = int32_t(event);
        // Without "within" the command keeps the struct's default time of 30 seconds.
        if (arguments == 1)
            return true;
        char* end = nullptr;
        // Converted only when there is a fourth word; otherwise `end` stays null and the line is
        // refused below.
        const double seconds = arguments == 3 ? std::strtod(words[3].c_str(), &end) : 0;
        // strtod also accepts "nan" and "inf". A NaN makes both range comparisons false, so
        // isfinite is what keeps it out.
        if (arguments != 3 || words[2] != "within" || !end || *end != '\0' || !std::isfinite(seconds) ||
            seconds <= 0 || seconds > 3600) {
            why = "wait-event EVENT takes \"within SECONDS\" (above 0, at most 3600)";
            return false;
        }
        command.fSeconds = seconds;
        return true;
    }
    if (verb == "expect" || verb == "show") {
        // expect may stand with a key alone, and its value is then empty.
        if (arguments < 1 || (verb == "show" && arguments != 1)) {
            why = verb + " needs a key" + (verb == "show" ? " and nothing after it" : "");
            return false;
        }
        command.fKind = verb == "expect" ? eTetherCommand::kExpect : eTetherCommand::kShow;
        command.fKey = words[1];
        // The blank goes in front of each word but the first, so "expect KEY a   b" gives "a b":
        // runs of blanks in the script don't survive.
        for (size_t i = 2; i < words.size(); ++i)
            command.fValue += (i > 2 ? " " : "") + words[i];
        // What follows the first colon is a back's name and must be known: "KEY:A" looks up "A".
        // The key itself isn't checked at this stage, so a misspelt one still parses.
        const size_t colon = command.fKey.find(':');
        if (colon != std::string::npos)
            return knownBack(command.fKey.substr(colon + 1));
        return true;
    }
    if (verb == "answer") {
        command.fKind = eTetherCommand::kAnswer;
        if (arguments != 1 || !ParseYesNo(words[1], command.fAnswer)) {
            why = "answer takes yes or no";
            return false;
        }
        return true;
    }
    bool known = false;
    // `known` decides, not `ok`: a capture command's failure keeps its own reason, while a verb
    // that isn't one gets the message below.
    if (const bool ok = ParseCaptureCommand(words, knownBack, command, known, why); known)
        return ok;
    why = "unknown command \"" + verb + "\"";
    return false;
}

// ---- Live video and firmware ----

enum class eParsed : uint8_t { kNotThese, kParsed, kRefused };

// A `key=number` word of a line of these commands into `value`; false with the reason.
bool ParseNumberSetting(const std::string& word, const char* key, uint64_t low, uint64_t high, uint64_t& value,
                        std::string& why)
{
    // The '=' belongs to the prefix, so a longer key that merely begins with `key` doesn't match.
    const std::string prefix = std::string(key) + "=";
    // `high` is enforced by ParseUnsigned and `low` here. With 3 to 8, "version=2" parses and then
    // fails the lower bound, "version=9" fails at once.
    if (word.compare(0, prefix.size(), prefix) != 0 || !ParseUnsigned(word.substr(prefix.size()), 10, high, value) ||
        value < low) {
        why = "\"" + word + "\" is no " + key + "=N with N from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    return true;
}

// The commands of live video, camera-body packages and the back's own firmware.
eParsed ParseLiveVideoOrFirmware(const std::vector<std::string>& words, const std::set<std::string>& backs,
                                 std::set<std::string>& packages, sTetherCommand& command, std::string& why)
{
    const std::string& verb = words[0];
    const size_t arguments = words.size() - 1;
    // Sets the reason and gives the result in one step. Where ParseNumberSetting has failed it
    // isn't used, as the reason is already in `why`.
    const auto refused = [&](const std::string& reason) {
        why = reason;
        return eParsed::kRefused;
    };
    uint64_t number = 0;
    if (verb == "live-video") {
        // Empty when the line is "live-video" alone, which then matches no branch and ends in the
        // last refusal.
        const std::string what = arguments > 0 ? words[1] : "";
        if (what == "start") {
            command.fKind = eTetherCommand::kLiveVideoStart;
            if (arguments < 2 || (words[2] != "overview" && words[2] != "detail"))
                return refused("live-video start takes overview or detail, then sharpest=N or pixels=N");
            // Must be set before the loop, which reads it to decide whether pixels= is allowed.
            command.fDetail = words[2] == "detail";
            for (size_t i = 3; i < words.size(); ++i) {
                // In detail mode a pixels= word goes to the other branch, where it is refused as
                // not being sharpest=N. So does any unknown word, in either mode.
                if (words[i].compare(0, 7, "pixels=") == 0 && !command.fDetail) {
                    if (!ParseNumberSetting(words[i], "pixels", 1000, 100000000, number, why))
                        return eParsed::kRefused;
                    command.fPixels = int32_t(number);
                } else {
                    if (!ParseNumberSetting(words[i], "sharpest", 1, 1000, number, why))
                        return eParsed::kRefused;
                    command.fSharpest = int32_t(number);
                }
            }
            return eParsed::kParsed;
        }
        if (what == "frames") {
            command.fKind = eTetherCommand::kLiveVideoFrames;
            if (arguments != 2 || !ParseUnsigned(words[2], 10, 1000, number) || number == 0)
                return refused("live-video frames takes a count from 1 to 1000");
            command.fCount = int32_t(number);
            return eParsed::kParsed;
        }
        // A word after "stop" makes this test fail, and the line is refused below.
        if (what == "stop" && arguments == 1) {
            command.fKind = eTetherCommand::kLiveVideoStop;
            return eParsed::kParsed;
        }
        return refused("live-video takes start, frames or stop");
    }
    if (verb == "package") {
        command.fKind = eTetherCommand::kPackage;
        if (arguments < 1)
            return refused("package needs a name");
        command.fName = words[1];
        // Packages have a set apart from the backs, so a package and a back may share a name.
        if (!packages.insert(command.fName).second)
            return refused("the package \"" + command.fName + "\" is made twice");
        for (size_t i = 2; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word.compare(0, 8, "version=") == 0) {
                if (!ParseNumberSetting(word, "version", 3, 8, number, why))
                    return eParsed::kRefused;
                command.fPackageVersion = int32_t(number);
            } else if (word.compare(0, 7, "damage=") == 0) {
                command.fDamage = word.substr(7);
                // Checked against the generator's own list, so a kind added there is accepted here
                // without a change.
                bool known = false;
                for (const QPKGenerator::sDamageName& damage : QPKGenerator::DamageNames())
                    known = known || command.fDamage == damage.fName;
                if (!known)
                    return refused("unknown damage \"" + command.fDamage + "\"");
            } else {
                return refused("unknown package setting \"" + word + "\"");
            }
        }
        return eParsed::kParsed;
    }
    if (verb == "install-package" || verb == "test-package" || verb == "upgrade-package") {
        command.fKind = verb == "install-package" ? eTetherCommand::kInstallPackage
                        : verb == "test-package"  ? eTetherCommand::kTestPackage
                                                  : eTetherCommand::kUpgradePackage;
        if (arguments != 1)
            return refused(verb + " needs one package's name");
        command.fName = words[1];
        // Only a package line further up counts, as the set is filled in script order.
        if (!packages.count(command.fName))
            return refused("no package named \"" + command.fName + "\" is made above");
        return eParsed::kParsed;
    }
    if (verb == "interrupt-download" || verb == "force-upload") {
        const bool force = verb == "force-upload";
        command.fKind = force ? eTetherCommand::kForceUpload : eTetherCommand::kInterruptDownload;
        // interrupt-download takes the name and nothing else, so the loop over settings below runs
        // only for force-upload.
        if (arguments < 1 || (!force && arguments != 1))
            return refused(verb + " needs one back's name" + (force ? ", then firmware=N and revision=N" : ""));
        command.fName = words[1];
        if (!backs.count(command.fName))
            return refused("no back named \"" + command.fName + "\" is configured above");
        for (size_t i = 2; i < words.size(); ++i) {
            if (words[i].compare(0, 9, "firmware=") == 0) {
                if (!ParseNumberSetting(words[i], "firmware", 100, 999, number, why))
                    return eParsed::kRefused;
                command.fFirmwareNumber = uint32_t(number);
            } else {
                // Any word that isn't firmware= comes here, so an unknown setting is reported as
                // being no revision=N.
                if (!ParseNumberSetting(words[i], "revision", 1, 65535, number, why))
                    return eParsed::kRefused;
                command.fFirmwareRevision = uint32_t(number);
            }
        }
        return eParsed::kParsed;
    }
    // `command` hasn't been touched on this path, so ParseCommand starts from the defaults.
    return eParsed::kNotThese;
}

}   // namespace

// ParseGeneration matches script words against these strings, so changing one changes what scripts
// may say. The "?" is reached only by a value outside the enumerators.
const char* TetherGenerationName(eSimGeneration generation)
{
    switch (generation) {
    case eSimGeneration::kFirstGeneration:
        return "first";
    case eSimGeneration::kR36:
        return "R36";
    case eSimGeneration::kOstra:
        return "Ostra";
    case eSimGeneration::kX1006:
        return "X1006";
    }
    return "?";
}

// On failure `commands` still holds the lines before the bad one, so a caller must go by the
// result. On success `why` is left as it was.
bool ParseTetherScript(const std::string& text, std::vector<sTetherCommand>& commands, std::string& why)
{
    commands.clear();
    std::set<std::string> backs, packages;
    std::istringstream lines(text);
    std::string line;
    int32_t number = 0;
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the line in the script's text.
        ++number;
        // The cut is made wherever the '#' stands, even inside a word: "tick 3#x" becomes "tick
        // 3". No name or value can therefore contain one.
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream wordStream(line);
        std::vector<std::string> words;
        // Extraction skips all white space, including the carriage return of a line that ends in
        // CR LF.
        for (std::string word; wordStream >> word;)
            words.push_back(word);
        if (words.empty())
            continue;
        // Made anew for each line, so nothing set by one line carries over to the next.
        sTetherCommand command;
        command.fLine = number;
        std::string reason;
        const eParsed parsed = ParseLiveVideoOrFirmware(words, backs, packages, command, reason);
        // A refused line must not go on to ParseCommand, which would replace its reason with
        // "unknown command".
        if (parsed == eParsed::kRefused || (parsed == eParsed::kNotThese && !ParseCommand(words, backs, command, reason))) {
            why = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
        commands.push_back(command);
    }
    return true;
}
