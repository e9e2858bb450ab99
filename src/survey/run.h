// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Every dump surveyed on jobs threads, the lines taken in input order with
// only a bounded window of results waiting (run.cpp).
#pragma once

#include "result.h"

#include <cstddef>
#include <functional>
#include <string>

namespace morvane::survey {

struct Options;

using Take = std::function<void(const std::string &line, DumpResult &&result)>;
// Gives the next dump of the run into name, with its position in the whole
// run, or false at its end.
using NextDump = std::function<bool(std::string *name, std::size_t *position)>;
// Surveys the count dumps that next gives, on options.jobs threads. False with failed set to the
// dump whose result could not be made.
bool run_dumps(const Options &options, const NextDump &next, std::size_t count, Keep keep, const Take &take,
               std::string *failed);

}  // namespace morvane::survey
