// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Copies the entries of a prior configuration file into a GLib key file.

#include "glib_ptr.h"
#include "morvane.h"
#include "quarnparser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

// In C++ G_STRFUNC is the full signature; GLib's precondition message should
// name the plain function, as it would for a C caller.
#undef G_STRFUNC
#define G_STRFUNC (__func__)

using namespace morvane;

namespace {

bool is_only(gchar **list, gsize length, const char *expected)
{
    return length == 1 && std::strcmp(list[0], expected) == 0;
}

bool is_pair(gchar **list, gsize length, const char *first, const char *second)
{
    return length == 2 && std::strcmp(list[0], first) == 0 && std::strcmp(list[1], second) == 0;
}

// GLib's key file accepts some names that do not survive a save and reload:
// a key holding a newline makes the whole saved file unloadable, a key
// starting with '#' comes back as a comment, a leading tab or a value's
// leading form feed is dropped. So each entry is first stored alone in a
// scratch key file, saved and reloaded there, and compared.
//
// GLib's reader treats "Encoding" specially, but only in the first group of
// a file, so the entry's group stands first in the scratch file only if it
// will stand first in the output too; otherwise a placeholder goes before it.
EntryCheck check_in_scratch(const char *group, const char *key, const char *value, bool first_group)
{
    GKeyFilePtr scratch(g_key_file_new());
    const char *placeholder = std::strcmp(group, "a") == 0 ? "b" : "a";
    if (!first_group) g_key_file_set_value(scratch.get(), placeholder, "k", "");
    // For names GLib refuses, this is where GLib reports them.
    g_key_file_set_string(scratch.get(), group, key, value);
    GCharPtr stored(g_key_file_get_value(scratch.get(), group, key, nullptr));
    if (!stored) return EntryCheck::refused_by_glib;

    gsize length = 0;
    GCharPtr data(g_key_file_to_data(scratch.get(), &length, nullptr));
    GKeyFilePtr reloaded(g_key_file_new());
    // Translations ("Name[de]") are ordinary keys to the service's reader.
    if (!g_key_file_load_from_data(reloaded.get(), data.get(), length,
                                   G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
        return EntryCheck::not_read_back;

    gsize n_groups = 0;
    GStrvPtr groups(g_key_file_get_groups(reloaded.get(), &n_groups));
    if (first_group ? !is_only(groups.get(), n_groups, group)
                    : !is_pair(groups.get(), n_groups, placeholder, group))
        return EntryCheck::not_read_back;
    gsize n_keys = 0;
    GStrvPtr keys(g_key_file_get_keys(reloaded.get(), group, &n_keys, nullptr));
    if (!keys || !is_only(keys.get(), n_keys, key)) return EntryCheck::not_read_back;
    GCharPtr read_back(g_key_file_get_value(reloaded.get(), group, key, nullptr));
    if (!read_back || std::strcmp(read_back.get(), stored.get()) != 0)
        return EntryCheck::not_read_back;
    return EntryCheck::stored_as_is;
}

// What each byte is in a plain name: 1 for the ASCII letters and digits,
// "_", "-" and ".", 2 for the space, which only some names may hold, and 0
// for the rest, the NUL among them.
constexpr std::array<unsigned char, 256> name_bytes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
            c == '.')
            table[c] = 1;
    table[' '] = 2;
    return table;
}();

// Letters, digits, "_", "-" and ".", with inner spaces where allowed.
bool is_plain_name(const char *name, bool inner_spaces)
{
    const auto *c = reinterpret_cast<const unsigned char *>(name);
    if (name_bytes[*c] != 1) return false;
    const unsigned char allowed = inner_spaces ? 3 : 1;
    while (name_bytes[*++c] & allowed) {
    }
    return *c == '\0' && c[-1] != ' ';
}

// Whether text holds a byte below 0x20 or 0x7f, looked at eight bytes at a
// time.
bool holds_control(std::string_view text)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    for (; end - p >= 8; p += 8) {
        std::uint64_t x;
        std::memcpy(&x, p, sizeof x);
        if (control_bytes(x)) return true;
    }
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
    return false;
}

// No control characters and no space at either end.
bool is_plain_value(const char *value)
{
    const std::string_view v(value);
    return !holds_control(v) && (v.empty() || (v.front() != ' ' && v.back() != ' '));
}

// Entries like these always read back as they were stored, so only the rest
// pay for check_entry's scratch key file; with it for every entry, the check
// would cost more than the whole migration. "Encoding" is special to GLib's
// reader and stays with the full check.
bool is_plain_entry(const char *group, const char *key, const char *value)
{
    return is_plain_name(group, true) && is_plain_name(key, false) &&
           std::strcmp(key, "Encoding") != 0 && is_plain_value(value);
}

// A refused entry still takes the place that storing it would have taken: it
// creates its group, and its key, if new, holds its place for a later entry
// of the same group and key. Otherwise one refusal could move a group ahead
// of another and change which profile keeps a repeated Name. The key holds
// this value until then: GLib's set_string escapes every line feed and a
// plain value has none, so no stored value equals it.
constexpr char placeholder_value[] = "\n";

// Whether key of group still holds its placeholder.
bool holds_placeholder(GKeyFile *key_file, const char *group, const char *key)
{
    GCharPtr value(g_key_file_get_value(key_file, group, key, nullptr));
    return value && std::strcmp(value.get(), placeholder_value) == 0;
}

// Returns whether a placeholder was set, and so must be looked at again
// once every entry is in.
bool hold_place(GKeyFile *key_file, const char *group, const char *key)
{
    if (g_key_file_has_key(key_file, group, key, nullptr)) return false;
    g_key_file_set_value(key_file, group, key, placeholder_value);
    return true;
}

// Takes off the placeholders that no later entry replaced. held lists group
// and key, one after the other.
void remove_unused_places(GKeyFile *key_file, GPtrArray *held)
{
    for (guint i = 0; i + 1 < held->len; i += 2) {
        const auto *group = static_cast<const char *>(g_ptr_array_index(held, i));
        const auto *key = static_cast<const char *>(g_ptr_array_index(held, i + 1));
        // The group stays, empty if this was its only key.
        if (holds_placeholder(key_file, group, key)) g_key_file_remove_key(key_file, group, key, nullptr);
    }
}

// Finds, for an observer, the stored entries that replace a value the key
// file already holds for their group and key: the last entry wins, in place.
// Asking the key file for every entry would cost the preview a fifth of its
// time, so within a run of entries of a group that the run created, the
// hashes of the keys stored so far are kept in a short list instead, and
// only a hash seen before asks the key file; so does a group that comes
// back, or a long run.
struct ReplaceWatch {
    static constexpr guint list_limit = 32;
    GCharPtr group;
    guint hashes[list_limit] = {};
    guint n_hashes = 0;
    bool ask_key_file = false;

    // Whether storing key in group replaces a value, before it is stored.
    bool replaces(GKeyFile *key_file, const char *group_name, const char *key)
    {
        if (!group || std::strcmp(group.get(), group_name) != 0) {
            group.reset(g_strdup(group_name));
            n_hashes = 0;
            ask_key_file = g_key_file_has_group(key_file, group_name);
        }
        if (!ask_key_file) {
            const guint hash = g_str_hash(key);
            if (std::find(hashes, hashes + n_hashes, hash) == hashes + n_hashes) {
                if (n_hashes == list_limit) {
                    ask_key_file = true;
                } else {
                    hashes[n_hashes++] = hash;
                    return false;
                }
            }
        }
        // has_key first: get_value builds a translated error text for every
        // key it misses, even when nobody asks for the error.
        return g_key_file_has_key(key_file, group_name, key, nullptr) &&
               !holds_placeholder(key_file, group_name, key);
    }
};

void tell_if_replaced(const Observer *observer, ReplaceWatch *watch, GKeyFile *key_file, const char *group,
                      const char *key, const char *value)
{
    if (!watch->replaces(key_file, group, key)) return;
    GCharPtr old(stored_text(key_file, group, key));
    tell(observer, Event::value_replaced, {group, key, value, old.get()});
}

}  // namespace

int migrate_quarnparse_to_keyfile(const char *path, GKeyFile *service_config)
{
    return morvane::migrate_quarnparse_to_keyfile(path, service_config, nullptr);
}

namespace morvane {

EntryCheck check_entry(const char *group, const char *key, const char *value, bool first_group)
{
    return is_plain_entry(group, key, value) ? EntryCheck::stored_as_is
                                             : check_in_scratch(group, key, value, first_group);
}

int migrate_quarnparse_to_keyfile(const char *path, GKeyFile *service_config, const Observer *observer)
{
    g_return_val_if_fail(service_config != NULL, 0);

    quarnparser *parser = quarnparser_new();
    if (!quarnparser_load_cfg(parser, path)) {
        g_printerr("<3>could not open file '%s'", path);
        tell(observer, Event::load_failed, {nullptr, nullptr, quarnparser_get_error(parser)});
        quarnparser_free(parser);
        return 0;
    }

    GPtrArrayPtr held(g_ptr_array_new_with_free_func(g_free));
    ReplaceWatch watch;
    const quarnparser_cfg *cfg;
    while ((cfg = quarnparser_get_next_cfg(parser)) != nullptr) {
        tell(observer, Event::entry_read, {cfg->group, cfg->key, cfg->value});
        const char *value = cfg->value ? cfg->value : "";
        if (is_plain_entry(cfg->group, cfg->key, value)) {
            if (observer) tell_if_replaced(observer, &watch, service_config, cfg->group, cfg->key, value);
            // Without a backslash a plain value needs no escaping, so storing
            // it as it is gives what g_key_file_set_string would store, minus
            // an escaped copy per entry.
            if (std::strchr(value, '\\'))
                g_key_file_set_string(service_config, cfg->group, cfg->key, value);
            else
                g_key_file_set_value(service_config, cfg->group, cfg->key, value);
            continue;
        }
        // Every group GLib takes is created at its first entry and never
        // removed here, so the first group of the key file is the first of
        // the output.
        GCharPtr first(g_key_file_get_start_group(service_config));
        const bool first_group = !first || std::strcmp(first.get(), cfg->group) == 0;
        switch (check_in_scratch(cfg->group, cfg->key, value, first_group)) {
        case EntryCheck::stored_as_is:
            if (observer) tell_if_replaced(observer, &watch, service_config, cfg->group, cfg->key, value);
            g_key_file_set_string(service_config, cfg->group, cfg->key, value);
            break;
        case EntryCheck::refused_by_glib:
            tell(observer, Event::entry_refused_by_glib, {cfg->group, cfg->key});
            break;
        case EntryCheck::not_read_back:
            g_printerr("<3>refusing key '%s' of group '%s': it would not read back from the saved file\n",
                       log_text(cfg->key).get(), log_text(cfg->group).get());
            tell(observer, Event::entry_not_read_back, {cfg->group, cfg->key});
            if (hold_place(service_config, cfg->group, cfg->key)) {
                g_ptr_array_add(held.get(), g_strdup(cfg->group));
                g_ptr_array_add(held.get(), g_strdup(cfg->key));
            }
            break;
        }
    }
    remove_unused_places(service_config, held.get());

    quarnparser_free(parser);
    return 1;
}

bool convert_and_normalise(const char *path, GKeyFile *key_file, const Observer *observer)
{
    if (!migrate_quarnparse_to_keyfile(path, key_file, observer)) return false;
    normalise_profiles(key_file, observer);
    return true;
}

}  // namespace morvane
