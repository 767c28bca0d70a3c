#pragma once

// Whether the vector code paths are compiled: with SSE2, which every x86-64 processor has. Other
// processors get the plain code, and so does the test build that checks it
// (OMBRELUNE_PORTABLE_ONLY), so that both kinds of path are tested on the same machine.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(OMBRELUNE_PORTABLE_ONLY)
#define OMBRELUNE_SSE2 1
#include <emmintrin.h>
#endif
