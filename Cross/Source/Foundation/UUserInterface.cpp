/*
 * Defines the service pointer, null until one is installed, and the defaults for implementations
 * without notifications or full-screen windows.
 */
#include "UUserInterface.h"

CUserInterface* gUserInterface = nullptr;

CUserInterface::~CUserInterface() = default;

void CUserInterface::PostNotification(const std::string& title, const std::string& subtitle, const std::string& text)
{
}

bool CUserInterface::IsFullScreen() const
{
    return false;
}
