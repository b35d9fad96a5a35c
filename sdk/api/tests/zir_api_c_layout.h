/* Shared by the C layout table and the C++ test that compares it. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zir_c_layout {
    const char* name; /* "type" for its size, "type.field" for an offset */
    size_t value;
};

size_t zir_c_layout_table(const struct zir_c_layout** rows);
int zir_c_version_is_011(void);

#ifdef __cplusplus
}
#endif
