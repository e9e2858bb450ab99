// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

/* quarnparse FILE: prints the entries that libquarnparser reads from FILE,
 * or from standard input for "-".
 *
 * One entry a line, as three tab-separated fields: group, key and value,
 * each in double quotes with backslash, double quote and control characters
 * escaped as the prior format writes them. A value-less entry shows null in
 * place of its value. A file that does not load prints the parser's
 * diagnostic on stderr and exits 1. */
#include "quarnparser.h"

#include <stdio.h>
#include <string.h>

static const char usage[] = "usage: %s [--help | --version] FILE\n"
                            "Prints the entries of a prior stream-profile configuration file, one a\n"
                            "line, as quoted group, key and value separated by tabs (null for an entry\n"
                            "without a value). FILE \"-\" reads standard input.\n";

static void put_quoted(const char *s)
{
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        switch (*p) {
        case '\\': fputs("\\\\", stdout); break;
        case '"': fputs("\\\"", stdout); break;
        case '\n': fputs("\\n", stdout); break;
        case '\t': fputs("\\t", stdout); break;
        case '\r': fputs("\\r", stdout); break;
        default:
            if (*p < 0x20 || *p == 0x7f)
                printf("\\x%02x", *p);
            else
                putchar(*p);
        }
    }
    putchar('"');
}

int main(int argc, char **argv)
{
    const char *self = argc > 0 && argv[0] ? argv[0] : "quarnparse";
    int first = 1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf(usage, self);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("quarnparse %d.%d.%d\n", QUARNPARSER_VERSION_MAJOR, QUARNPARSER_VERSION_MINOR,
               QUARNPARSER_VERSION_MICRO);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc > 1 && strcmp(argv[1], "--") == 0) first = 2;
    /* Say what was wrong before the usage. */
    int usage_error = 1;
    if (first == 1 && argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0')
        fprintf(stderr, "%s: unknown option '%s'\n", self, argv[1]);
    else if (argc <= first)
        fprintf(stderr, "%s: no FILE given\n", self);
    else if (argc > first + 1)
        fprintf(stderr, "%s: one FILE only; '%s' is one too many\n", self, argv[first + 1]);
    else
        usage_error = 0;
    if (usage_error) {
        fprintf(stderr, usage, self);
        return 2;
    }
    const char *name = argv[first];
    const char *path = strcmp(name, "-") == 0 && first == 1 ? "/dev/stdin" : name;

    quarnparser *parser = quarnparser_new();
    if (!quarnparser_load_cfg(parser, path)) {
        const char *error = quarnparser_get_error(parser);
        if (!error) error = "not loaded";
        /* A file that cannot be read is reported as "path: reason" already. */
        const size_t length = strlen(path);
        if (strncmp(error, path, length) == 0 && strncmp(error + length, ": ", 2) == 0)
            error += length + 2;
        fprintf(stderr, "%s: %s\n", name, error);
        quarnparser_free(parser);
        return 1;
    }
    const quarnparser_cfg *cfg;
    while ((cfg = quarnparser_get_next_cfg(parser)) != NULL) {
        put_quoted(cfg->group);
        putchar('\t');
        put_quoted(cfg->key);
        putchar('\t');
        if (cfg->value)
            put_quoted(cfg->value);
        else
            fputs("null", stdout);
        putchar('\n');
    }
    quarnparser_free(parser);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
