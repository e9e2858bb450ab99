// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The json-glib line reader that result_from_line replaced (glib_line_reader.cpp).
#pragma once

#include "result.h"

namespace morvane::survey {

std::optional<DumpResult> glib_result_from_line(const Options &options, const std::string &line, std::string *error,
                                                Keep keep, std::string *whole_line = nullptr);

}  // namespace morvane::survey
