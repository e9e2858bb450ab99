// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Hands fuzz input to code that only opens files by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// An anonymous in-memory file holding data, reachable through path(). One
// memfd serves every input of the process, written over and cut to the new
// size only when it is shorter than the last, so that an input costs one or
// two system calls here rather than a file made and freed, and its pages
// are not freed only to be faulted in again.
class FuzzFile {
public:
    FuzzFile(const uint8_t *data, size_t size)
    {
        static const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        static const std::string path = "/proc/self/fd/" + std::to_string(fd);
        static size_t last = 0;
        if (fd < 0) std::abort();
        for (size_t done = 0; done < size;) {
            const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        if (size < last && ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
        last = size;
        path_ = path.c_str();
    }
    FuzzFile(const FuzzFile &) = delete;
    FuzzFile &operator=(const FuzzFile &) = delete;

    const char *path() const { return path_; }

private:
    const char *path_;
};

// Unlike assert, this stays under NDEBUG, so conditions with side effects, such as
// g_hash_table_add, still run, once each; the abort makes libFuzzer report the input.
#define FUZZ_CHECK(cond)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond,      \
                         __FILE__, __LINE__);                              \
            std::abort();                                                  \
        }                                                                  \
    } while (0)
