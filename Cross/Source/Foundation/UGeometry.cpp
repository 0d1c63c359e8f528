/*
 * Gives the rectangle's virtual destructor one definition, outside the header.
 */
#include "UGeometry.h"

CXRect::~CXRect() = default;
