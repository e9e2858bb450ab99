// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey as CSV: one row a dump, quoted as RFC 4180 says, with CRLF
// line ends; a name that is not UTF-8 in the lines' hex form.

#include "csv.h"

namespace morvane::survey {

using namespace report;

namespace {

std::string field(const std::string &text)
{
    std::string value = text;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        value = "{\"hex\":\"" + hex_of(text) + "\"}";
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string csv_header() { return "key,dump,status,layout,severity,losses,warnings,kinds,error\r\n"; }

std::string csv_row(const DumpResult &r)
{
    std::string kinds;
    for (std::size_t k = 0; k < kind_count; ++k)
        if (r.counts[k]) kinds.append(kinds.empty() ? "" : " ").append(kind_name(static_cast<Kind>(k)));
    return field(r.key) + "," + field(r.dump) + "," + r.status + "," + field(r.layout) + "," + level_name(r.level()) +
           "," + std::to_string(r.losses()) + "," + std::to_string(r.warnings()) + "," + kinds + "," + field(r.error) +
           "\r\n";
}

}  // namespace morvane::survey
