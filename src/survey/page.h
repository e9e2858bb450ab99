// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The self-contained page (page.cpp).
#pragma once

#include "compare.h"
#include "result.h"
#include "summary.h"

#include <string>
#include <vector>

namespace morvane::survey {

std::string html_page(const Summary &s, const std::vector<DumpResult> &results, const Comparison *comparison,
                      const GateResult *gate, const RunFacts &run);

}  // namespace morvane::survey
