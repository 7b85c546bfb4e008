/*
 * Buffers of a long recording are taken in 2 MiB pages where the system leaves that to
 * the program (transparent huge pages in "madvise" mode): a fresh buffer costs one page
 * fault per page on first touch, and with 4 KiB pages those faults, not the copy or the
 * conversion, set the speed of reading a file of hundreds of megabytes. Under "always" the
 * kernel does this unasked, under "never" it is not wanted. release_large hands the range
 * back with the default advice, so no huge pages linger in the host's heap.
 */
#include "quillon_common.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define HUGE_PAGE ((size_t)2 << 20)

static int g_huge_pages_on_request;
static pthread_once_t g_huge_pages_checked = PTHREAD_ONCE_INIT;

static void check_huge_page_mode(void)
{
    char mode[64] = "";
    FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
    if (f) {
        if (!fgets(mode, sizeof mode, f)) mode[0] = '\0';
        fclose(f);
    }
    g_huge_pages_on_request = strstr(mode, "[madvise]") != NULL;
}

static int huge_pages_on_request(void)
{
    pthread_once(&g_huge_pages_checked, check_huge_page_mode);
    return g_huge_pages_on_request;
}

static size_t huge_rounded(size_t size)
{
    return (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

/* smaller buffers come from the heap, which often reuses them */
static int takes_huge_pages(size_t size)
{
    return size >= 4 * HUGE_PAGE && huge_pages_on_request();
}

void advise_huge_pages(void *p, size_t bytes)
{
    uintptr_t start = ((uintptr_t)p + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
    uintptr_t end = ((uintptr_t)p + bytes) & ~(uintptr_t)(HUGE_PAGE - 1);
    if (!takes_huge_pages(bytes)) return;
    if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
}

void *alloc_large(size_t size)
{
    void *p;
    if (!takes_huge_pages(size)) return malloc(size);
    p = aligned_alloc(HUGE_PAGE, huge_rounded(size));
    if (p) advise_huge_pages(p, huge_rounded(size));
    return p;
}

void release_large(void *p, size_t size)
{
    if (p && takes_huge_pages(size)) madvise(p, huge_rounded(size), MADV_NOHUGEPAGE);
    free(p);
}
