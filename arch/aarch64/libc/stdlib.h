/* The one conversion from <stdlib.h> that libfdt uses (runtime/Libc.cpp);
 * nothing allocates through it. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned long strtoul(const char *text, char **end, int base);

#ifdef __cplusplus
}
#endif
