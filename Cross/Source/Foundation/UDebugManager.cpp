#include "UDebugManager.h"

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
    const std::string text = FormatText(format, arguments);
    va_end(arguments);
    AddLogEntry(text.c_str());
}

void CDebugManager::Message(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatText(format, arguments);
    va_end(arguments);
    AddLogEntry(text.c_str());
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

bool CDebugManager::IsKeySet(const char* name)
{
    std::lock_guard<std::recursive_mutex> lock(fKeyMutex);
    return name && fKeys.count(name) != 0;
}

double CDebugManager::GetKeyValue(const char* name)
{
    std::lock_guard<std::recursive_mutex> lock(fKeyMutex);
    const auto found = name ? fKeys.find(name) : fKeys.end();
    return found == fKeys.end() ? 0.0 : found->second;
}

void CDebugManager::SetKey(const char* name, double value)
{
    std::lock_guard<std::recursive_mutex> lock(fKeyMutex);
    if (name)
        fKeys[name] = value;
}

void CDebugManager::RemoveKey(const char* name)
{
    std::lock_guard<std::recursive_mutex> lock(fKeyMutex);
    if (name)
        fKeys.erase(name);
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
