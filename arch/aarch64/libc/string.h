/* The C string functions the AArch64 images provide (runtime/Libc.cpp), for
 * C code linked into them such as libfdt. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *destination, const void *source, size_t length);
void *memmove(void *destination, const void *source, size_t length);
void *memset(void *buffer, int value, size_t length);
int memcmp(const void *first, const void *second, size_t length);
void *memchr(const void *buffer, int value, size_t length);
size_t strlen(const char *text);
size_t strnlen(const char *text, size_t limit);
char *strchr(const char *text, int value);
char *strrchr(const char *text, int value);

#ifdef __cplusplus
}
#endif
