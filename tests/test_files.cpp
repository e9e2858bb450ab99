// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

#include "test_files.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives each test a uniquely named directory that lives as long as its TempDir object, plus
// whole-file reads and writes that keep bytes unchanged and throw when a file cannot be opened.
TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which would terminate the program
    // from a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, std::string_view data) const
{
    const std::filesystem::path full = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full.string();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    // An empty file sets failbit on out here, yet str() still returns an empty string.
    out << in.rdbuf();
    return out.str();
}
