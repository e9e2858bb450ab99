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

// An anonymous in-memory file holding data, reachable through path().
class FuzzFile {
public:
    FuzzFile(const uint8_t *data, size_t size)
    {
        fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0) std::abort();
        // A write may take fewer bytes than asked, so the loop goes on from where the last one
        // stopped; empty input skips it and leaves an empty file.
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        // Opening this path gives a new file offset at 0, so each reader starts at the first byte
        // although the writes left fd_ at the end.
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~FuzzFile() { close(fd_); }
    // A copy would close the same descriptor twice.
    FuzzFile(const FuzzFile &) = delete;
    FuzzFile &operator=(const FuzzFile &) = delete;

    // Valid only while this object lives.
    const char *path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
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
