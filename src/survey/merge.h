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

// What the lines are read for: a merge takes the shards of one run, or one
// whole run; a baseline one whole run or a merge of one.
enum class Purpose { merge, baseline };
// The one reader of a run's lines, for a merge and a baseline alike: it
// reads the shards of one run, or the whole run, and takes every line in
// the whole run's order, as the whole run writes it, and proves the run
// whole: no empty input, each line once, none missing, each device once,
// every shard over the same dumps. The error, or empty; usage is set when
// the error is the command line's (a baseline that is a shard).
std::string read_lines(const Options &options, const Inputs &inputs, Keep keep, const Take &take, bool *usage,
                       Purpose purpose);

}  // namespace morvane::survey
