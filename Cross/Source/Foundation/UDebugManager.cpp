#include "UDebugManager.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace {
constexpr size_t kFormatBytes = CDebugManager::kMaxTextLength + 1;

std::string FormatText(const char* format, va_list arguments)
{
    char buffer[kFormatBytes];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);   // cut at 999 characters
    return buffer;
}

std::string LowerCased(std::string name)
{
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}
}   // namespace

CDebugManager* gDebugManager = new CDebugManager("Zevrin.log");

CDebugManager::CDebugManager(const char* logFileName) : fLogFileName(logFileName ? logFileName : "")
{
}

CDebugManager::~CDebugManager() = default;

void CDebugManager::Log(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    AddLogEntry(FormatText(format, arguments).c_str());
    va_end(arguments);
}

void CDebugManager::Message(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    AddLogEntry(FormatText(format, arguments).c_str());
    va_end(arguments);
}

void CDebugManager::AddLogEntry(const char* text)
{
    std::lock_guard<std::recursive_mutex> lock(fPendingMutex);
    if (fPending.size() >= kMaxPendingEntries)
        fPending.pop_front();
    fPending.emplace_back(text ? text : "");
    std::fprintf(stderr, "%s\n", fPending.back().c_str());
}

bool CDebugManager::TakePendingEntry(std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(fPendingMutex);
    if (fPending.empty())
        return false;
    text = std::move(fPending.front());
    fPending.pop_front();
    return true;
}

bool CDebugManager::IsKeySet(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(fKeyMutex);
    const auto key = fKeys.find(LowerCased(name));
    if (key == fKeys.end())
        return false;
    ++key->second.fCount;
    return true;
}

void CDebugManager::SetKey(const std::string& name, double value)
{
    std::lock_guard<std::recursive_mutex> lock(fKeyMutex);
    fKeys[LowerCased(name)] = sKeyRecord{value, 0};
}

void CDebugManager::RemoveKey(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(fKeyMutex);
    fKeys.erase(LowerCased(name));
}

void CDebugManager::SetLogFileName(const char* name)
{
    fLogFileName = name ? name : "";
}

void DebugMessage(const char* format, ...)
{
    if (!gDebugManager)
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatText(format, arguments);
    va_end(arguments);
    gDebugManager->Message("%s", text.c_str());
}

void DebugLog(const char* format, ...)
{
    if (!gDebugManager)
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatText(format, arguments);
    va_end(arguments);
    gDebugManager->Log("%s", text.c_str());
}

void StartApplicationLog(const char* name)
{
    if (!gDebugManager)
        return;
    gDebugManager->SetLogFileName(name);
    gDebugManager->Log("Launching");
}

void DeleteDebugManager()
{
    delete gDebugManager;
    gDebugManager = nullptr;
}
