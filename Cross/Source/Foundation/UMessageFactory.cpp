#include "UMessageFactory.h"

CMessageFactory* gMessageFactory = nullptr;

CMessageFactory::~CMessageFactory() = default;
