// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// gzip_checks_test FILE...: the survey's gzip reader against zlib checking
// each member itself (gzip_reference.h). For each file, both give the same
// chunks (their sizes, as libarchive is given them, and their bytes) and
// then the same end: the same message, after the same chunks. A file where
// they differ is named, and the exit status is 1.

#include "../src/archive_tree.cpp"

#include "gzip_reference.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string reading(const std::string &file, bool checked_by_zlib)
{
    const auto opened = morvane::report::ReadFile::open(file);
    if (!opened) return std::string("cannot open: ") + std::strerror(errno);
    morvane::report::FileStream raw(*opened);
    return morvane::report::gzip_reading(raw, checked_by_zlib);
}

}  // namespace

int main(int argc, char **argv)
{
    int differ = 0, failed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string ours = reading(argv[i], false), zlib = reading(argv[i], true);
        if (zlib.find("error: ") != std::string::npos) ++failed;
        if (ours == zlib) continue;
        ++differ;
        std::fprintf(stderr, "%s: the reader gives\n%s\nzlib checking itself gives\n%s\n", argv[i], ours.c_str(),
                     zlib.c_str());
    }
    std::printf("%d files, %d refused, %d differ\n", argc - 1, failed, differ);
    return differ == 0 ? 0 : 1;
}
