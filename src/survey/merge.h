// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Runs made elsewhere, read back (merge.cpp): a baseline's lines, or the
// shards of one run merged into the whole.
#pragma once

#include "files.h"
#include "result.h"
#include "run.h"

#include <cstddef>
#include <functional>
#include <string>

namespace morvane::survey {

struct Options;

// Takes one line of a run, with its number; an error's text, or empty.
using RunLine = std::function<std::string(const std::string &line, DumpResult &&result, std::size_t number)>;
// Reads a baseline's lines; the error, or empty.
std::string read_run(const Options &options, const std::string &file, Keep keep, const RunLine &take);
// Reads the shards of one run, or the whole run, and takes every line in the
// whole run's order, as the whole run writes it: each line once, none
// missing, each device once. The error, or empty; usage is set when the
// error is the command line's.
std::string merge_runs(const Options &options, const Inputs &inputs, Keep keep, const Take &take, bool *usage);

}  // namespace morvane::survey
