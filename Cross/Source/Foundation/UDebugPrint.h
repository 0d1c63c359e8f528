#pragma once
// The last step of every diagnostic line: a replaceable print function. By default it writes the
// line on standard error; a host may install its own. The log calls it while holding its pending
// lock, so an installed function must not log.

using tDebugPrintFunction = void (*)(const char* text);

// Writes the text and a line feed on standard error and flushes; nothing for a null text.
void PrintLine(const char* text);
// Installs the print function; a null function puts PrintLine back.
void SetDebugPrintHook(tDebugPrintFunction function);
// Passes a non-null text to the installed print function.
void DebugPrint(const char* text);
