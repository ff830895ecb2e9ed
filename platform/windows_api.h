// SPDX-License-Identifier: MIT
// <windows.h> the one way every part of the tool takes it: lean, without the
// min and max macros, and without the MessageBox macro, which would rename the
// window interface's own MessageBox wherever the two meet (the system call is
// spelt MessageBoxA where it is meant). Include this instead of <windows.h>;
// the order of includes then no longer matters.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef MessageBox
