/* Builds as C against nothing but quarnparser.h and -lquarnparser, and reads
 * the file it is given: checks that the interface is usable from C. */
#include <quarnparser.h>

#include <stdio.h>
#include <string.h>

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
