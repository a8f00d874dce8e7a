/* The sample client's shared library. */
#include <string.h>

#ifndef QC3_DEMO_VERSION
#define QC3_DEMO_VERSION 1
#endif

const char *qc3demo_greeting(void)
{
#if QC3_DEMO_VERSION >= 2
    return "hello from libqc3demo 2";
#else
    return "hello from libqc3demo 1";
#endif
}

/* Rolling hash of the text's bytes, each step times 31 plus the byte, modulo 65521; "ab" gives
   97*31+98 = 3105. */
int qc3demo_checksum(const char *text)
{
    int sum = 0;
    for (size_t i = 0; i < strlen(text); ++i)
        sum = (sum * 31 + (unsigned char)text[i]) % 65521;
    return sum;
}
