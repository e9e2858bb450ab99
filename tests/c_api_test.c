// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

/* Builds as C against nothing but quarnparser.h and -lquarnparser, and reads
 * the file it is given: checks that the interface is usable from C. */
#include <quarnparser.h>

#include <stdio.h>
#include <string.h>

#if !defined(QUARNPARSER_VERSION_MAJOR) || !defined(QUARNPARSER_VERSION_MINOR) || \
    !defined(QUARNPARSER_VERSION_MICRO)
#error "quarnparser.h does not say its version"
#endif
/* Built by CMake, the header's version must be the project's. */
#if defined(EXPECTED_MAJOR) && (QUARNPARSER_VERSION_MAJOR != EXPECTED_MAJOR || \
                                QUARNPARSER_VERSION_MINOR != EXPECTED_MINOR || \
                                QUARNPARSER_VERSION_MICRO != EXPECTED_MICRO)
#error "quarnparser.h says another version than the project's"
#endif

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    quarnparser *parser = quarnparser_new();
    if (!quarnparser_load_cfg(parser, argv[1])) {
        fprintf(stderr, "%s\n", quarnparser_get_error(parser));
        quarnparser_free(parser);
        return 1;
    }
    unsigned count = 0, named = 0;
    const quarnparser_cfg *cfg;
    while ((cfg = quarnparser_get_next_cfg(parser)) != NULL) {
        ++count;
        if (strcmp(cfg->key, "Name") == 0 && cfg->value) ++named;
    }
    quarnparser_free(parser);
    printf("%u entries, %u names\n", count, named);
    return count > 0 && named > 0 ? 0 : 1;
}
