/* The demo's sample client: prints its version and what its library says.
   QC3_DEMO_VERSION is set by the build; version 2 also lists what is new. */
#include <stdio.h>

const char *qc3demo_greeting(void);
int qc3demo_checksum(const char *text);

#ifndef QC3_DEMO_VERSION
#define QC3_DEMO_VERSION 1
#endif

static void print_banner(void)
{
    printf("Quillcast 3 sample client, version %d\n", QC3_DEMO_VERSION);
}

#if QC3_DEMO_VERSION >= 2
static void print_whats_new(void)
{
    static const char *const items[] = {"faster start", "a new palette", "fewer files"};
    for (unsigned i = 0; i < sizeof items / sizeof items[0]; ++i)
        printf("  new: %s\n", items[i]);
}
#endif

int main(void)
{
    print_banner();
    const char *greeting = qc3demo_greeting();
    printf("library: %s (checksum %d)\n", greeting, qc3demo_checksum(greeting));
#if QC3_DEMO_VERSION >= 2
    print_whats_new();
#endif
    return 0;
}
