// The passes that decide which profiles are written and with which texts.

#include "glib_ptr.h"
#include "morvane.h"

#include <cstring>
#include <string_view>

using namespace morvane;

namespace {

// Stores a shortened value back if it is over its limit. A missing value, or
// one GLib cannot read as UTF-8 text, is left alone.
void truncate_field(GKeyFile *key_file, const char *group, const char *key, std::size_t limit)
{
    GCharPtr value(g_key_file_get_string(key_file, group, key, nullptr));
    if (!value) return;
    const std::string_view text(value.get());
    if (text.size() <= limit) return;
    value.get()[utf8_cut_length(text, limit)] = '\0';
    g_key_file_set_string(key_file, group, key, value.get());
}

}  // namespace

void discard_duplicate_profiles(GKeyFile *key_file)
{
    GHashTablePtr seen(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr));
    GStrvPtr groups(g_key_file_get_groups(key_file, nullptr));
    for (gchar **group = groups.get(); *group; ++group) {
        GCharPtr name(g_key_file_get_string(key_file, *group, "Name", nullptr));
        // A profile without a readable name has nothing to repeat.
        if (!name) continue;
        if (g_hash_table_add(seen.get(), g_strdup(name.get()))) continue;
        g_printerr("<6>discarding duplicate profile: %s", log_text(name.get()).c_str());
        g_key_file_remove_group(key_file, *group, nullptr);
    }
}

void truncate_profile_fields(GKeyFile *key_file)
{
    GStrvPtr groups(g_key_file_get_groups(key_file, nullptr));
    for (gchar **group = groups.get(); *group; ++group) {
        truncate_field(key_file, *group, "Name", name_limit);
        truncate_field(key_file, *group, "Description", description_limit);
    }
}
