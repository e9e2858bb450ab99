// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// An archive of a dump (tar, plain or compressed, zip, cpio) as a tree, read
// in memory: the survey's other Tree beside DirectoryTree.
#pragma once

#include "report.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace morvane::report {

struct ArchiveTree : Tree {
    // The top-level entries but what archivers add beside a dump.
    virtual std::vector<std::string> tops() const = 0;
    // "/name" when the archive holds one top-level directory, beside what
    // archivers add, otherwise empty.
    virtual std::string only_top_folder() const = 0;
    // Up to limit members named streamprofile.conf into found, and how many
    // in all.
    virtual std::size_t named_prior(std::vector<std::string> *found, std::size_t limit) const = 0;
};

// Reads the archive's index, and the data of each member named
// streamprofile.conf at a layout's place, none over max_member_size bytes.
// Nothing, with error set, if it is no archive libarchive reads
// (not_archive then true) or it is damaged.
std::unique_ptr<ArchiveTree> load_archive(const std::string &file, std::size_t max_member_size, std::string *error,
                                          bool *not_archive);

// An anonymous file in memory holding data, for the parser, which reads
// files by name ("/proc/self/fd/N"): its descriptor, or -1 with errno set
// and step naming the call that failed.
int memory_file(const std::string &data, const char **step);

}  // namespace morvane::report
