// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// glib_floor ENTRIES OUTPUT
//
// GLib's share of the migration and nothing else: the entries come from
// memory (one read of a file of NUL-ended group, key, value triples), go into
// a GKeyFile, the two passes run written plainly, and the key file is saved.
// The tool cannot do less than this.
//
// duty_floor PRIOR_ROOT OUTPUT, the same source built with MORVANE_DUTIES:
// that, and what morvane must do besides, each written plainly: the prior
// file tested, then read through the parser library, a shared library of its
// own as on a device, instead of from memory; the progress messages; the
// output and its directory synced once saved; the vostel files removed. What
// the tool costs over it is its own.

#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#ifdef MORVANE_DUTIES
#include "quarnparser.h"
#endif

namespace {

void discard_duplicates_plainly(GKeyFile *key_file)
{
    GHashTable *seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    for (gchar **group = groups; *group; ++group) {
        gchar *name = g_key_file_get_string(key_file, *group, "Name", nullptr);
        if (name && !g_hash_table_add(seen, g_strdup(name))) {
            g_printerr("<6>discarding duplicate profile: %s", name);
            g_key_file_remove_group(key_file, *group, nullptr);
        }
        g_free(name);
    }
    g_strfreev(groups);
    g_hash_table_unref(seen);
}

void cut(GKeyFile *key_file, const gchar *group, const gchar *key, gsize limit)
{
    gchar *value = g_key_file_get_string(key_file, group, key, nullptr);
    if (value && std::strlen(value) > limit) {
        value[limit] = '\0';
        g_key_file_set_string(key_file, group, key, value);
    }
    g_free(value);
}

void truncate_plainly(GKeyFile *key_file)
{
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    for (gchar **group = groups; *group; ++group) {
        cut(key_file, *group, "Name", 64);
        cut(key_file, *group, "Description", 128);
    }
    g_strfreev(groups);
}

#ifdef MORVANE_DUTIES
bool synced(const char *path, int flags)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

int with_duties(const char *root, const char *output)
{
    gchar *prior = g_strdup_printf("%s/etc/dynamic/streamprofile.conf", root);
    if (!g_file_test(prior, G_FILE_TEST_IS_REGULAR)) return 1;
    g_printerr("<7>migration started");
    quarnparser *parser = quarnparser_new();
    const int loaded = quarnparser_load_cfg(parser, prior);
    g_free(prior);
    GKeyFile *key_file = g_key_file_new();
    for (const quarnparser_cfg *e; loaded && (e = quarnparser_get_next_cfg(parser));)
        g_key_file_set_string(key_file, e->group, e->key, e->value ? e->value : "");
    quarnparser_free(parser);
    discard_duplicates_plainly(key_file);
    truncate_plainly(key_file);
    const gboolean saved = g_key_file_save_to_file(key_file, output, nullptr);
    g_key_file_free(key_file);
    gchar *dir = g_path_get_dirname(output);
    const bool durable = saved && synced(output, 0) && synced(dir, O_DIRECTORY);
    g_free(dir);
    if (!loaded || !durable) return 1;
    g_unlink("/etc/dynamic/streamprofile.conf");
    g_unlink("/etc/dynamic/param/streamprofile.conf");
    g_printerr("<7>migration finished");
    return 0;
}
#endif

}  // namespace

int main(int argc, char **argv)
{
#ifdef MORVANE_DUTIES
    constexpr char operands[] = "PRIOR_ROOT OUTPUT";
#else
    constexpr char operands[] = "ENTRIES OUTPUT";
#endif
    if (argc != 3) {
        g_printerr("usage: %s %s\n", argv[0], operands);
        return 2;
    }
#ifdef MORVANE_DUTIES
    return with_duties(argv[1], argv[2]);
#else
    gchar *entries = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(argv[1], &entries, &length, nullptr)) return 1;

    GKeyFile *key_file = g_key_file_new();
    for (const gchar *p = entries, *end = entries + length; p < end;) {
        const gchar *group = p;
        const gchar *key = group + std::strlen(group) + 1;
        const gchar *value = key + std::strlen(key) + 1;
        p = value + std::strlen(value) + 1;
        g_key_file_set_string(key_file, group, key, value);
    }
    g_free(entries);
    discard_duplicates_plainly(key_file);
    truncate_plainly(key_file);
    const gboolean saved = g_key_file_save_to_file(key_file, argv[2], nullptr);
    g_key_file_free(key_file);
    return saved ? 0 : 1;
#endif
}
