#include "UUserInterface.h"

CUserInterface* gUserInterface = nullptr;

CUserInterface::~CUserInterface() = default;
