// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// bench_gen DIR PROFILES KEYS DUPLICATE_SHARE LONG_SHARE [PLACEMENT]
//
// Writes one benchmark input set of the same entries in three forms:
//   DIR/etc/dynamic/streamprofile.conf  the prior file the tool migrates
//   DIR/entries.bin                     group, key, value, each NUL-ended, for the GLib floor
//   DIR/keyfile.conf                    a GLib key file, for the parser peer

#include "profiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

FILE *create(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return f;
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void close_checked(FILE *f, const char *what)
{
    if (std::ferror(f) || std::fclose(f) != 0) {
        std::perror(what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s DIR PROFILES KEYS DUPLICATE_SHARE LONG_SHARE [spread|tail|first]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const ProfileShape shape = profile_shape_from_args(argv + 2, argv[0]);
    make_dir(dir);
    make_dir(dir + "/etc");
    make_dir(dir + "/etc/dynamic");

    FILE *prior = create(dir + "/etc/dynamic/streamprofile.conf");
    FILE *image = create(dir + "/entries.bin");
    FILE *keyfile = create(dir + "/keyfile.conf");
    write_profiles(shape, prior, image, keyfile);
    close_checked(prior, "prior file");
    close_checked(image, "entries.bin");
    close_checked(keyfile, "keyfile.conf");
    return 0;
}
