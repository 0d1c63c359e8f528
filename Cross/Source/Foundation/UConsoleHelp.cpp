// The console's help: entries on keys and commands read from a help file, shown by "help",
// "todo" and "list -c", and edited by a help editor.
#include "UDebugConsole.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UKeyCoder.h"
#include "UMutex.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"
#include "UStringListArray.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {
constexpr const char* kHelpPathFile = "debugHelpPath";
constexpr const char* kHelpFile = "debugHelp.xml";
constexpr const char* kEditedHelpFile = "debugHelpEdited.xml";
constexpr const char* kCommandTopic = "command";
constexpr const char* kTodoMark = ":todo";
constexpr const char* kHelpEntryName = "help";
constexpr const char* kKeyPad = "       ";
constexpr const char* kSummaryPad = "  ";

// Host callback codes of the help in quiet mode.
constexpr int32_t kHostHelpNotFound = 2;
// Sent by SaveHelp in quiet mode in place of a log line.
constexpr int32_t kHostHelpNotSaved = 3;
constexpr int32_t kHostHelpLoaded = 4;

// A help file holds a few hundred entries: far less than this.
constexpr uint32_t kMaxHelpFileBytes = 16u << 20;

// An empty part is found in every text, so callers that search for an optional name test it for
// empty first.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

CFileSpec HelpFileSpec(const std::string& folder, const char* name)
{
    CFileSpec fileSpec(folder.c_str());
    fileSpec.Append(name);
    return fileSpec;
}

// Without a stream factory or a support path the spec has an empty path, which both callers test
// for. It starts read-only, so a writer has to change the access mode first.
CFileSpec HelpPathSpec()
{
    const char* path = gStreamFactory ? gStreamFactory->GetSupportFilePath(kHelpPathFile, false) : nullptr;
    return CFileSpec(path ? path : "", CFileSpec::kAccessReadOnly);
}

// The text's lines; a line end at the very end starts no further line.
std::vector<std::string> SplitLines(const std::string& text)
{
    // "a\nb\n" gives "a" and "b", and "a\n\nb" keeps its empty middle line. An empty text gives no
    // lines at all.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // When no line end was found, end is the text's size, so start goes one past it and the
        // loop stops.
        start = end + 1;
    }
    return lines;
}
}   // namespace

// An empty result stands for every failure: no factory, no file, a stream that does not open or a
// failed read. LoadHelp and SaveHelp then do without a help folder.
std::string ReadHelpFolderPath()
{
    if (!gStreamFactory)
        return std::string();
    const CFileSpec fileSpec = HelpPathSpec();
    if (fileSpec.GetPath().empty() || !gStreamFactory->Exists(fileSpec))
        return std::string();
    const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fileSpec));
    if (!stream)
        return std::string();
    const uint32_t size = stream->GetSize();
    // A size of UINT32_MAX counts as no bytes, and a larger file is cut at kMaxHelpPathBytes,
    // which bounds both the buffer and the cast to int32_t below.
    std::string path(size == UINT32_MAX ? 0 : std::min<size_t>(size, kMaxHelpPathBytes), '\0');
    stream->SetPosition(0);
    const int32_t read = path.empty() ? 0 : stream->ReadBytes(path.data(), int32_t(path.size()));
    // A short read must shrink the string, or the unread rest would stay in the path as NUL
    // characters. A negative count gives an empty path.
    path.resize(read < 0 ? 0 : std::min<size_t>(size_t(read), path.size()));
    // A path typed into the file by hand usually ends with a line end, which no folder name has.
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();
    return path;
}

bool WriteHelpFolderPath(const std::string& path)
{
    if (!gStreamFactory)
        return false;
    CFileSpec fileSpec = HelpPathSpec();
    if (fileSpec.GetPath().empty())
        return false;
    // HelpPathSpec hands out a read-only spec, so the mode is changed before the spec is used for
    // writing.
    fileSpec.SetAccessMode(CFileSpec::kAccessReadWrite);
    const std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(fileSpec));
    if (!stream)
        return false;
    // The length is checked before it is cast to int32_t. An empty path skips the write and goes
    // straight to Commit; an empty file reads back as no help folder.
    if (path.size() > INT32_MAX || (!path.empty() && stream->WriteBytes(path.data(), int32_t(path.size())) != 0))
        return false;
    return stream->Commit() == 0;
}

// Turns a typed name into the key used in fHelp. The "#" in front keeps a command apart from a key
// of the same name: " List " becomes "#list" as a command and "List" as a key. Only spaces are
// trimmed and only commands are lowercased; a name of nothing but spaces gives an empty string,
// which callers treat as no entry.
std::string NormalizeHelpName(const std::string& name, bool command)
{
    const size_t first = name.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    std::string normal = name.substr(first, name.find_last_not_of(' ') - first + 1);
    return command ? "#" + LowerCaseAscii(normal) : normal;
}

// ---------------------------------------------------------------------------------------------
// CDebugManager: the help

void CDebugManager::NotifyHelpHost(int32_t code)
{
    // The callback runs with fPendingMutex held, so the mutex stays taken for as long as the
    // host's function does.
    CMutexProtector protector(fPendingMutex);
    if (fCallback)
        fCallback(fUserData, code, "");
}

// A file that is there but does not parse gives no help, as a missing one does; the coder has
// logged why.
void CDebugManager::LoadHelp(bool quiet)
{
    const std::string folder = ReadHelpFolderPath();
    std::unique_ptr<CStream> stream;
    if (!folder.empty() && gStreamFactory) {
        // The edited file comes first, so that what SaveHelp wrote wins over debugHelp.xml. The
        // search ends at the first file that exists.
        for (const char* name : {kEditedHelpFile, kHelpFile}) {
            CFileSpec fileSpec = HelpFileSpec(folder, name);
            fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
            if (gStreamFactory->Exists(fileSpec)) {
                stream.reset(gStreamFactory->OpenStream(fileSpec));
                break;
            }
        }
    }
    // Declared after the stream and so destroyed before it: the coder is given a bare pointer to
    // the stream, which this function goes on owning.
    std::unique_ptr<CKeyCoder> coder;
    if (stream) {
        const uint32_t size = stream->GetSize();
        if (size > 0 && size <= kMaxHelpFileBytes) {
            stream->SetPosition(0);
            coder.reset(gStreamFactory->NewKeyCoder(stream.get(), size));
        } else {
            Message("Help file %s is %s; it is not read", stream->GetFileSpec().GetPath().c_str(),
                    size == 0 ? "empty" : "too large");
        }
    }
    if (coder) {
        if (!fHelp)
            fHelp = std::make_unique<CStringListArray>();
        fHelp->Decode(*coder);
        // Success is reported to the host whatever quiet says; quiet only decides how a failure is
        // reported.
        NotifyHelpHost(kHostHelpLoaded);
        return;
    }
    if (quiet)
        NotifyHelpHost(kHostHelpNotFound);
    else
        AddLogEntry("Help file not found - no help available!");
}

// The help is written into a new file that takes the old one's place only once it is whole, so a
// failed save leaves the earlier help file as it was.
bool CDebugManager::SaveHelp(bool quiet)
{
    if (!fHelp)
        return false;
    const std::string folder = ReadHelpFolderPath();
    bool saved = false;
    if (!folder.empty() && gStreamFactory) {
        const std::unique_ptr<CReplacingStream> stream(
            gStreamFactory->NewReplacingStream(HelpFileSpec(folder, kEditedHelpFile)));
        // A coder with no source stream starts without input and is filled by Encode. No coder is
        // made when the replacing stream could not be had, so one test below covers both.
        const std::unique_ptr<CKeyCoder> coder(stream ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
        if (coder) {
            fHelp->Encode(*coder);
            // Commit runs only after WriteToStream returned 0, since && stops at the first
            // failure.
            saved = coder->WriteToStream(*stream, false) == 0 && stream->Commit() == 0;
        }
    }
    if (!saved) {
        if (quiet)
            NotifyHelpHost(kHostHelpNotSaved);
        else
            AddLogEntry("Couldn't save Help file!");
    }
    return saved;
}

// Loads the help if needed, turns qualifiers and names into a filter, prints the entries that pass
// it, and otherwise logs a sentence telling what was searched for. Returns 1 only when something
// was printed.
int16_t CDebugManager::CommandHelp(const std::string& command, const std::string& qualifiers,
                                   const std::string& givenName, const std::string& givenSecondName)
{
    // Loading.
    const bool reload = qualifiers == "reload";
    // Dropping the entries first makes the test below load them again, so a reload that fails
    // leaves no help.
    if (reload)
        fHelp.reset();
    if (!fHelp) {
        AddLogEntry("     Loading helpfile...");
        LoadHelp(true);
    }
    if (reload) {
        if (fHelp)
            AddLogEntry("     Helpfile loaded");
        return 0;
    }
    if (!fHelp)
        return 0;

    // What is asked.
    const std::string name = LowerCaseAscii(givenName);
    const std::string secondName = LowerCaseAscii(givenSecondName);
    const bool todo = qualifiers == "todo";
    bool all = false, like = false, commands = false, topics = false, brief = todo;
    if (todo) {
        all = name.empty();
        like = !name.empty();
    } else {
        // Letters combine in any order. "a" and "l" do the same: without a name they ask for
        // everything, with one they ask for names that contain it.
        for (const char letter : qualifiers) {
            switch (letter) {
            case 'a':
            case 'l':
                all = all || name.empty();
                like = like || !name.empty();
                break;
            case 'c': commands = true; break;
            case 't': topics = true; break;
            case 's': brief = true; break;
            default:
                ReportCommandError("Invalid qualifier!", command, qualifiers, givenName, givenSecondName);
                return 0;
            }
        }
    }
    // A bare "help" prints just the entry named "help", which the key and topic listings leave
    // out.
    const bool noArguments = qualifiers.empty() && name.empty() && secondName.empty();
    const bool keys = !commands && !topics && !noArguments;
    all = all || name.empty();
    // Two names make a range only when the second sorts after the first. "b d" covers b to d,
    // while "d b" looks for the two names separately.
    const bool range = !name.empty() && secondName > name;
    // Topic lines are searched for the name, as with "l".
    const bool topicLike = topics && !name.empty() && !range;

    // The entries, in name order.
    bool printed = false;
    std::vector<std::string> entryNames;
    fHelp->GetNames(entryNames);
    for (const std::string& entryName : entryNames) {
        std::string search = entryName;
        const std::vector<std::string>* lines = fHelp->FindList(search, nullptr);
        // An entry's first line is its topic, or "command" for a command, and the text follows it.
        // An entry without lines has nothing to show.
        if (!lines || lines->empty() || Contains(lines->front(), kTodoMark) != todo)
            continue;
        const bool isCommand = lines->front() == kCommandTopic;
        const bool take = ((keys || topics) && !isCommand && entryName != kHelpEntryName) || (commands && isCommand) ||
                          (noArguments && entryName == kHelpEntryName);
        if (!take)
            continue;
        const std::string bare = entryName[0] == '#' ? entryName.substr(1) : entryName;
        const bool byTopic = topics && !isCommand;
        // The names asked for were lowercased above, while keys and topics keep their case in the
        // list, so the subject is lowercased to match.
        const std::string subject = LowerCaseAscii(byTopic ? lines->front() : bare);
        bool match = false;
        // Both ends belong to the range, compared as text: from "b" to "d", "cx" and "d" match but
        // "da" does not, because it sorts after "d".
        if (range)
            match = name <= subject && subject <= secondName;
        else if (like || (byTopic && topicLike))
            match = Contains(subject, name) || (!secondName.empty() && Contains(subject, secondName));
        else
            match = all || subject == name || (!secondName.empty() && subject == secondName);
        if (!match)
            continue;

        if (keys || topics) {
            AddLogEntry(std::string(kSummaryPad) + bare + " - topic: " + lines->front());
            printed = true;
            if (brief)
                continue;
        }
        for (size_t i = 1; i < lines->size(); ++i) {
            // In brief form a command shows only its first text line. Brief keys and topics never
            // get here, as their summary line is enough.
            if (isCommand && brief && i > 1)
                break;
            AddLogEntry((i == 1 && isCommand ? kSummaryPad : kKeyPad) + (*lines)[i]);
            printed = true;
        }
    }
    if (printed)
        return 1;

    // Nothing: say what was searched for.
    const bool likeMode = !range && (like || topicLike);
    // The wording follows the filter: qualifier "s" with the names "a" and "c" ends in "for keys
    // between a and c!", while a single key "x" gives "for key x!".
    const bool plural = all || range || !secondName.empty() || likeMode;
    std::string text = "     No help available";
    if (keys) {
        text += plural ? " for keys" : " for key";
    } else {
        if (commands)
            text += plural ? " for commands" : " for command";
        if (commands && topics)
            text += " or";
        if (topics)
            text += plural ? " for topics" : " for topic";
    }
    const std::string either = secondName.empty() ? name : name + " or " + secondName;
    if (range)
        text += " between " + name + " and " + secondName + "!";
    else if (likeMode)
        text += " like " + either + "!";
    else if (all)
        text += "!";
    else
        text += " " + either + "!";
    AddLogEntry(text);
    return 0;
}

// The kind has to agree as well as the name, so an entry stored under a key's name but marked
// "command" is not reported as a key.
bool CDebugManager::HasHelpEntry(const std::string& name, bool command)
{
    std::string search = NormalizeHelpName(name, command);
    const std::vector<std::string>* lines = fHelp && !search.empty() ? fHelp->FindList(search, nullptr) : nullptr;
    return lines && !lines->empty() && (lines->front() == kCommandTopic) == command;
}

// Kind 2 asks for a command; for other kinds GetKeyInfo is called too, told whether the kind is 1.
// The description is returned, and secondText gets the topic of a key or the first text line of a
// command.
std::string CDebugManager::GetHelpEntry(const std::string& name, int32_t kind, std::string& secondText,
                                        double& value, int32_t& count)
{
    const bool command = kind == 2;
    std::string search = NormalizeHelpName(name, command);
    if (command) {
        value = kMarkerValue;
        count = 0;
    } else {
        GetKeyInfo(search, kind == 1, value, count);
    }
    secondText.clear();
    const std::vector<std::string>* lines = fHelp && !search.empty() ? fHelp->FindList(search, nullptr) : nullptr;
    if (!lines || lines->empty())
        return std::string();
    secondText = lines->front();
    // On a mismatch the description is empty, but secondText already holds the entry's first line.
    if ((lines->front() == kCommandTopic) != command)
        return std::string();
    size_t first = 1;
    if (command) {
        secondText = lines->size() > 1 ? (*lines)[1] : std::string();
        first = 2;
    }
    std::string description;
    // Each line gets a line end, the last one too. SplitLines adds no line for that one, so text
    // passed back to SetHelpEntry does not grow.
    for (size_t i = first; i < lines->size(); ++i)
        description += (*lines)[i] + "\n";
    return description;
}

// Help that was never loaded is read first: saving it whole must not lose the entries of the
// help file.
void CDebugManager::SetHelpEntry(const std::string& name, const std::string& topic, const std::string& text,
                                 bool command)
{
    const std::string entryName = NormalizeHelpName(name, command);
    if (entryName.empty())
        return;
    // The first line alone tells commands from keys, so a key whose topic is "command" is stored
    // with "commandkey" instead.
    std::vector<std::string> lines{command ? kCommandTopic : topic == kCommandTopic ? topic + "key" : topic};
    for (std::string& line : SplitLines(text))
        lines.push_back(std::move(line));
    if (!fHelp)
        LoadHelp(true);
    // If nothing could be loaded, the new entry starts an empty list.
    if (!fHelp)
        fHelp = std::make_unique<CStringListArray>();
    fHelp->SetList(entryName, lines);
    SaveHelp(true);
}

// Unlike SetHelpEntry, this does not load the help first: while none is loaded, nothing is removed
// or saved.
void CDebugManager::RemoveHelpEntry(const std::string& name, bool command)
{
    const std::string entryName = NormalizeHelpName(name, command);
    if (!fHelp || entryName.empty())
        return;
    fHelp->RemoveList(entryName);
    SaveHelp(true);
}
