// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The synthetic stream profiles every benchmark program works on, so that the
// tool, the floors and the micro benchmarks all see the same entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Where the duplicates stand: spread through the file, all at its end (the
// last DUPLICATE_SHARE of the profiles, so within the last tenth up to 10%),
// or spread but all repeating the first profile's name.
enum class Placement { spread, tail, first };

struct ProfileShape {
    std::size_t profiles;
    unsigned keys;          // per profile, "Name" and "Description" included
    double duplicates;      // share of profiles whose Name repeats an earlier one
    double long_texts;      // share with an over-long Name and Description
    Placement placement = Placement::spread;
};

// Parses "N K D L [spread|tail|first]" from argv; exits with a usage line on
// error.
inline ProfileShape profile_shape_from_args(char **argv, const char *program)
{
    if (!argv[0] || !argv[1] || !argv[2] || !argv[3]) {
        std::fprintf(stderr, "usage: %s ... PROFILES KEYS DUPLICATE_SHARE LONG_SHARE [spread|tail|first]\n",
                     program);
        std::exit(2);
    }
    ProfileShape shape{std::strtoull(argv[0], nullptr, 10), static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)),
                       std::strtod(argv[2], nullptr), std::strtod(argv[3], nullptr)};
    if (shape.keys < 2) shape.keys = 2;
    if (argv[4] && std::strcmp(argv[4], "tail") == 0) {
        shape.placement = Placement::tail;
    } else if (argv[4] && std::strcmp(argv[4], "first") == 0) {
        shape.placement = Placement::first;
    } else if (argv[4] && std::strcmp(argv[4], "spread") != 0) {
        std::fprintf(stderr, "%s: unknown placement %s\n", program, argv[4]);
        std::exit(2);
    }
    return shape;
}

namespace bench_detail {

inline std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline double share(std::uint64_t i, std::uint64_t salt)
{
    return static_cast<double>(mix(i * 4 + salt) >> 11) / 9007199254740992.0;
}

inline bool is_duplicate(const ProfileShape &shape, std::size_t i)
{
    if (i == 0) return false;
    if (shape.placement == Placement::tail)
        return static_cast<double>(i) >= static_cast<double>(shape.profiles) * (1 - shape.duplicates);
    return share(i, 1) < shape.duplicates;
}

// The original profile whose name profile i carries.
inline std::size_t name_source(const ProfileShape &shape, std::size_t i)
{
    if (shape.placement == Placement::first) return is_duplicate(shape, i) ? 0 : i;
    while (is_duplicate(shape, i)) i = mix(i * 4 + 2) % i;
    return i;
}

inline const char *const other_keys[] = {"Parameters", "Codec", "Bitrate", "Gop", "Overlay"};

}  // namespace bench_detail

// Calls emit(group, key, value) for every entry, profile by profile.
template <class Emit>
void for_each_entry(const ProfileShape &shape, Emit &&emit)
{
    using namespace bench_detail;
    char group[48], name[128], description[192], value[96];
    for (std::size_t i = 0; i < shape.profiles; ++i) {
        const std::size_t source = name_source(shape, i);
        const bool long_texts = share(source, 3) < shape.long_texts;
        std::snprintf(group, sizeof group, "StreamProfile.S%zu", i);
        std::snprintf(name, sizeof name, long_texts ? "Profile %zu %072d" : "Profile %zu", source, 0);
        std::snprintf(description, sizeof description,
                      long_texts ? "Stream profile %zu for the %0140d" : "Stream profile %zu for the front door",
                      i, 0);
        emit(group, "Name", name);
        emit(group, "Description", description);
        for (unsigned k = 2; k < shape.keys; ++k) {
            const char *key = other_keys[(k - 2) % 5];
            char numbered[32];
            if (k - 2 >= 5) {
                std::snprintf(numbered, sizeof numbered, "%s%u", key, k);
                key = numbered;
            }
            std::snprintf(value, sizeof value, "resolution=1920x1080&fps=%zu&compression=30", 10 + (i + k) % 20);
            emit(group, key, value);
        }
    }
}

// Writes the entries as a prior file, as NUL-ended triples and as a GLib key
// file; a null stream is skipped.
inline void write_profiles(const ProfileShape &shape, FILE *prior, FILE *image, FILE *keyfile)
{
    std::string last_group;
    for_each_entry(shape, [&](const char *group, const char *key, const char *value) {
        if (last_group != group) {
            const char *gap = last_group.empty() ? "" : "\n";
            if (prior) std::fprintf(prior, "%s[%s]\n", gap, group);
            if (keyfile) std::fprintf(keyfile, "%s[%s]\n", gap, group);
            last_group = group;
        }
        if (prior)
            std::fprintf(prior, std::strcmp(key, "Description") == 0 ? "%s = \"%s\"\n" : "%s = %s\n", key,
                         value);
        if (keyfile) std::fprintf(keyfile, "%s=%s\n", key, value);
        if (image) std::fprintf(image, "%s%c%s%c%s%c", group, 0, key, 0, value, 0);
    });
}
