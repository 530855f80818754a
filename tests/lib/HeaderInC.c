/* The header as a C program sees it: compiled as C, with the C compiler's warnings. Lists an
 * archive into a caller's buffer; the C++ test calls it. */
#include <stdio.h>
#include <string.h>

#include "qba.h"

int ListInC(const char* path, char* out, size_t size)
{
    qba_archive* archive = NULL;
    size_t used = 0;
    size_t i;
    qba_code code = qba_open(path, 0, &archive);
    if (code != QBA_OK) {
        snprintf(out, size, "%s: %s", qba_code_name(code), qba_error_message());
        return (int)code;
    }
    out[0] = '\0';
    for (i = 0; i < qba_entry_count(archive); ++i) {
        qba_entry entry;
        memset(&entry, 0, sizeof entry);
        entry.struct_size = sizeof entry;
        if (qba_entry_at(archive, i, &entry) != QBA_OK)
            break;
        used += (size_t)snprintf(out + used, size - used, "%s=%u;", entry.path ? entry.path : "(none)",
                                 (unsigned)entry.size);
        if (used >= size)
            break;
    }
    qba_close(archive);
    return 0;
}
