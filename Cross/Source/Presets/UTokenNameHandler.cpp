#include "UTokenNameHandler.h"

CTokenNameHandler::CTokenNameHandler() = default;

CTokenNameHandler::~CTokenNameHandler() = default;

CExportNameHandler::CExportNameHandler() = default;

CExportNameHandler::~CExportNameHandler() = default;
