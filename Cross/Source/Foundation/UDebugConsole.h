#pragma once
// The debug console's own pieces beside the debug manager: the history of typed lines, the
// number reader of its commands and the files of its help.
#include "UUnicodeString.h"

#include <cstdint>
#include <deque>
#include <string>

// The last typed lines, oldest first, and a cursor for stepping through them. The cursor stands
// one past the newest line after each push.
class CCommandoStack {
public:
    explicit CCommandoStack(uint32_t capacity) : fCapacity(capacity) {}
    virtual ~CCommandoStack() = default;

    // Appends the line, dropping the oldest one when the stack is full.
    void Push(const tUnicodeString& line);
    // One line back; from past the ends (or the oldest line) to the newest line.
    void StepOlder();
    // One line forward; from the newest line (or past it) round to the oldest.
    void StepNewer();
    // The line at the cursor; empty past the newest line.
    tUnicodeString Current() const;
    void Clear();
    size_t GetCount() const { return fLines.size(); }

private:
    uint32_t fCapacity;
    size_t fCursor = 0;
    std::deque<tUnicodeString> fLines;
};

// The number in a console text: its digits in order, a "." or "," marking the decimal point, a
// "-" before the first digit changing the sign each time; every other character is passed
// over. Decimals beyond the ninth are ignored. 0 without any digit.
double ParseNumber(const std::string& text);

// The help folder named by the file "debugHelpPath" in the application-support folder: its whole
// content, at most kMaxHelpPathBytes bytes, without a final line end; empty when there is none.
constexpr size_t kMaxHelpPathBytes = 499;
std::string ReadHelpFolderPath();
// Makes the path the whole content of "debugHelpPath"; false (nothing changed) when the file
// cannot be written.
bool WriteHelpFolderPath(const std::string& path);
// A help entry's name: without leading and trailing spaces; a command's lower-cased after "#".
std::string NormalizeHelpName(const std::string& name, bool command);
