// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// One row a dump, as RFC 4180 quotes it (csv.cpp).
#pragma once

#include "result.h"

#include <string>

namespace morvane::survey {

std::string csv_header();
std::string csv_row(const DumpResult &r);

}  // namespace morvane::survey
