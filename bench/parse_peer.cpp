// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// parse_peer quarnparser|glib FILE
//
// Loads FILE with libquarnparser, or with g_key_file_load_from_data as the
// parser speed of GLib's own format, fetches every entry and exits.

#include "quarnparser.h"

#include <glib.h>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3) {
        g_printerr("usage: %s quarnparser|glib FILE\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "quarnparser") == 0) {
        quarnparser *parser = quarnparser_new();
        const int loaded = quarnparser_load_cfg(parser, argv[2]);
        gsize n = 0;
        while (quarnparser_get_next_cfg(parser)) ++n;
        quarnparser_free(parser);
        return loaded && n > 0 ? 0 : 1;
    }
    gchar *data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(argv[2], &data, &length, nullptr)) return 1;
    GKeyFile *key_file = g_key_file_new();
    const gboolean loaded = g_key_file_load_from_data(key_file, data, length, G_KEY_FILE_NONE, nullptr);
    g_free(data);
    g_key_file_free(key_file);
    return loaded ? 0 : 1;
}
