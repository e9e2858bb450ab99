// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A reference for the conversion's order, written for plainness rather than
// speed, shared by the order test and the conversion fuzzer.
#pragma once

#include "glib_ptr.h"
#include "morvane.h"
#include "quarnparser.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace convert_reference {

struct Entry {
    std::string group, key;
    std::optional<std::string> value;
};

// The file's entries, or nullopt if it does not load.
inline std::optional<std::vector<Entry>> parse(const std::string &path)
{
    quarnparser *parser = quarnparser_new();
    std::optional<std::vector<Entry>> entries;
    if (quarnparser_load_cfg(parser, path.c_str())) {
        entries.emplace();
        while (const quarnparser_cfg *cfg = quarnparser_get_next_cfg(parser))
            entries->push_back({cfg->group, cfg->key,
                                cfg->value ? std::optional<std::string>(cfg->value) : std::nullopt});
    }
    quarnparser_free(parser);
    return entries;
}

inline std::string text_of(GKeyFile *key_file)
{
    gsize length = 0;
    morvane::GCharPtr data(g_key_file_to_data(key_file, &length, nullptr));
    return std::string(data.get(), length);
}

// A stored entry that replaced the value of an earlier stored one: group,
// key, the earlier text and the new one.
using Replacement = std::vector<std::string>;

// Each group at its first entry that GLib takes, each key at its first such
// entry in its group, and for each the value of its last entry that is
// stored; then every group in order with every key that has a value. Each
// stored entry that finds a value already there goes to replaced.
inline std::string reference(const std::vector<Entry> &entries, std::vector<Replacement> *replaced = nullptr)
{
    struct Group {
        std::string name;
        std::vector<std::string> keys;
        std::map<std::string, std::string> values;
    };
    std::vector<Group> groups;
    for (const Entry &e : entries) {
        const std::string value = e.value.value_or("");
        const bool first_group = groups.empty() || groups.front().name == e.group;
        const morvane::EntryCheck check =
            morvane::check_entry(e.group.c_str(), e.key.c_str(), value.c_str(), first_group);
        if (check == morvane::EntryCheck::refused_by_glib) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group &g) { return g.name == e.group; });
        if (group == groups.end()) group = groups.insert(groups.end(), Group{e.group, {}, {}});
        if (std::find(group->keys.begin(), group->keys.end(), e.key) == group->keys.end())
            group->keys.push_back(e.key);
        if (check != morvane::EntryCheck::stored_as_is) continue;
        const auto old = group->values.find(e.key);
        if (replaced && old != group->values.end()) replaced->push_back({e.group, e.key, old->second, value});
        group->values[e.key] = value;
    }

    morvane::GKeyFilePtr key_file(g_key_file_new());
    for (const Group &g : groups) {
        bool any = false;
        for (const std::string &key : g.keys) {
            const auto value = g.values.find(key);
            if (value == g.values.end()) continue;
            g_key_file_set_string(key_file.get(), g.name.c_str(), key.c_str(), value->second.c_str());
            any = true;
        }
        if (!any) {
            // GLib makes a group only along with a key.
            g_key_file_set_value(key_file.get(), g.name.c_str(), "k", "");
            g_key_file_remove_key(key_file.get(), g.name.c_str(), "k", nullptr);
        }
    }
    return text_of(key_file.get());
}

}  // namespace convert_reference
