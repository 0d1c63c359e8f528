/*
 * Defines the global timer pointer, null at first, and the interface's destructor.
 */
#include "URunLoopTimers.h"

CRunLoopTimers* gRunLoopTimers = nullptr;

CRunLoopTimers::~CRunLoopTimers() = default;
