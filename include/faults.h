// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Faults put back on purpose, for the tests that must show they would see
// them (tests/CMakeLists.txt builds each one as a program of its own, from
// this source). A shipped build defines no MORVANE_FAULT: every
// injected_fault() test is then a constant false, and its code is gone.
#pragma once

#include <string_view>

namespace morvane {

#ifdef MORVANE_FAULT
inline constexpr std::string_view built_fault = MORVANE_FAULT;
#else
inline constexpr std::string_view built_fault;
#endif

// True in the build of the faulty version named name.
constexpr bool injected_fault(std::string_view name)
{
    return built_fault == name;
}

}  // namespace morvane
