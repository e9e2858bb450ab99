// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Loads arbitrary bytes through the parser's public interface.

#include "fuzz_input.h"
#include "quarnparser.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzFile file(data, size);
    quarnparser *parser = quarnparser_new();
    FUZZ_CHECK(parser != nullptr);
    if (quarnparser_load_cfg(parser, file.path())) {
        FUZZ_CHECK(quarnparser_get_error(parser) == nullptr);
        while (const quarnparser_cfg *cfg = quarnparser_get_next_cfg(parser)) {
            FUZZ_CHECK(cfg->group != nullptr && cfg->group[0] != '\0');
            FUZZ_CHECK(cfg->key != nullptr && cfg->key[0] != '\0');
            // Escapes only ever shorten text, so no string outgrows the input.
            FUZZ_CHECK(std::strlen(cfg->group) <= size && std::strlen(cfg->key) <= size);
            FUZZ_CHECK(!cfg->value || std::strlen(cfg->value) <= size);
        }
        FUZZ_CHECK(quarnparser_get_next_cfg(parser) == nullptr);
    } else {
        const char *error = quarnparser_get_error(parser);
        FUZZ_CHECK(error != nullptr);
        FUZZ_CHECK(std::strncmp(error, "line ", 5) == 0);
        FUZZ_CHECK(quarnparser_get_next_cfg(parser) == nullptr);
    }
    quarnparser_free(parser);
    return 0;
}
