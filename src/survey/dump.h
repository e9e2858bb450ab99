// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// One dump, analysed as morvane would migrate it (dump.cpp): where its
// prior file is, read from a directory, an archive or a bare file, and the
// device it is of.
#pragma once

#include "report.h"

#include <string>

namespace morvane::survey {

struct Options;

// The file that a directory dump's prior file is, on this machine, as the
// survey would find it; empty for none.
std::string prior_file_in(const std::string &dir);
// Surveys one dump; never fails: every problem is the dump's own result.
// layout gets the layout its prior file was found in, "file", "nested" or
// "none"; inner the path of the archive inside it that a nested dump was
// read from, or nothing.
report::Report survey_one(const Options &options, const std::string &name, std::string &layout, std::string &inner);
// What a dump is known by across runs: the device, by the run's --key;
// inner as survey_one gives it.
std::string key_of(const Options &options, const std::string &dump, const std::string &inner = {});

}  // namespace morvane::survey
