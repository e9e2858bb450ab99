// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Feeds arbitrary prior-format bytes through the conversion and both passes,
// then saves the key file and reloads it. The conversion's groups, keys and
// values must equal the plain reference's, in the same order.

#include "../convert_reference.h"
#include "fuzz_input.h"
#include "glib_ptr.h"
#include "morvane.h"

#include <cstring>

using namespace morvane;

namespace {

void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
void ignore_print(const gchar *) {}

void check_same_contents(GKeyFile *a, GKeyFile *b)
{
    gsize n_a = 0, n_b = 0;
    GStrvPtr groups_a(g_key_file_get_groups(a, &n_a));
    GStrvPtr groups_b(g_key_file_get_groups(b, &n_b));
    FUZZ_CHECK(n_a == n_b);
    for (gsize i = 0; i < n_a; ++i) {
        const char *group = groups_a.get()[i];
        FUZZ_CHECK(std::strcmp(group, groups_b.get()[i]) == 0);
        gsize k_a = 0, k_b = 0;
        GStrvPtr keys_a(g_key_file_get_keys(a, group, &k_a, nullptr));
        GStrvPtr keys_b(g_key_file_get_keys(b, group, &k_b, nullptr));
        FUZZ_CHECK(keys_a && keys_b && k_a == k_b);
        for (gsize j = 0; j < k_a; ++j) {
            const char *key = keys_a.get()[j];
            FUZZ_CHECK(std::strcmp(key, keys_b.get()[j]) == 0);
            GCharPtr value_a(g_key_file_get_value(a, group, key, nullptr));
            GCharPtr value_b(g_key_file_get_value(b, group, key, nullptr));
            FUZZ_CHECK(value_a && value_b && std::strcmp(value_a.get(), value_b.get()) == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Refused names make GLib and the conversion speak; that is expected here.
    g_log_set_default_handler(ignore_log, nullptr);
    g_set_printerr_handler(ignore_print);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzFile file(data, size);
    GKeyFilePtr key_file(g_key_file_new());
    if (!migrate_quarnparse_to_keyfile(file.path(), key_file.get())) {
        gsize n_groups = 1;
        GStrvPtr groups(g_key_file_get_groups(key_file.get(), &n_groups));
        FUZZ_CHECK(n_groups == 0);
        return 0;
    }
    {
        const auto entries = convert_reference::parse(file.path());
        FUZZ_CHECK(entries);
        FUZZ_CHECK(convert_reference::text_of(key_file.get()) == convert_reference::reference(*entries));
    }

    discard_duplicate_profiles(key_file.get());
    {
        GHashTablePtr names(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr));
        GStrvPtr groups(g_key_file_get_groups(key_file.get(), nullptr));
        for (gchar **group = groups.get(); *group; ++group) {
            // GLib stores each text in one escaped form only, so equal
            // names, UTF-8 or not, have equal stored values.
            GCharPtr name(g_key_file_get_value(key_file.get(), *group, "Name", nullptr));
            if (name) FUZZ_CHECK(g_hash_table_add(names.get(), g_strdup(name.get())));
        }
    }

    truncate_profile_fields(key_file.get());
    GStrvPtr groups(g_key_file_get_groups(key_file.get(), nullptr));
    for (gchar **group = groups.get(); *group; ++group) {
        GCharPtr name(g_key_file_get_string(key_file.get(), *group, "Name", nullptr));
        FUZZ_CHECK(!name || std::strlen(name.get()) <= name_limit);
        GCharPtr description(g_key_file_get_string(key_file.get(), *group, "Description", nullptr));
        FUZZ_CHECK(!description || std::strlen(description.get()) <= description_limit);
    }

    gsize length = 0;
    GCharPtr text(g_key_file_to_data(key_file.get(), &length, nullptr));
    GKeyFilePtr reloaded(g_key_file_new());
    FUZZ_CHECK(g_key_file_load_from_data(reloaded.get(), text.get(), length,
                                         G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
    check_same_contents(key_file.get(), reloaded.get());
    return 0;
}
