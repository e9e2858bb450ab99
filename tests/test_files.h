// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Scratch files for tests: a private directory removed with its contents.
#pragma once

#include <string>
#include <string_view>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes data to name (relative to the directory, parents created) and
    // returns the file's full path.
    std::string write(const std::string &name, std::string_view data) const;

private:
    std::string path_;
};

std::string read_file(const std::string &path);
