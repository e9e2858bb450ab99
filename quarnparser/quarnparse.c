/* quarnparse FILE: prints the entries that libquarnparser reads from FILE.
 *
 * One entry a line, as three tab-separated fields: group, key and value,
 * each in double quotes with backslash, double quote and control characters
 * escaped as the prior format writes them. A value-less entry shows null in
 * place of its value. A file that does not load prints the parser's
 * diagnostic on stderr and exits 1. */
#include "quarnparser.h"

#include <stdio.h>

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
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argc > 0 && argv[0] ? argv[0] : "quarnparse");
        return 2;
    }
    quarnparser *parser = quarnparser_new();
    if (!quarnparser_load_cfg(parser, argv[1])) {
        const char *error = quarnparser_get_error(parser);
        fprintf(stderr, "%s: %s\n", argv[1], error ? error : "not loaded");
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
