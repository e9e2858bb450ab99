// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Inside the report layer: the one table of finding kinds, which the words
// (words.cpp) and the JSON document (document.cpp) both read. The layer's
// rooms, each one concern, data flowing down:
//   analysis.cpp  runs the core's conversion and makes the findings;
//   trees.cpp     the trees a prior file is read from, and resolve;
//   words.cpp     the finding kinds and their words;
//   document.cpp  the JSON document, written and read back;
//   json_writer.cpp  JSON written straight into a string, as json-glib would;
//   layouts.cpp   where a dump keeps its prior file, in a tree, and what is
//                 a folder of dumps instead.
// The analysis uses the trees and the words' cleaning of texts; the document
// and the words read findings; none of them uses the analysis.
#pragma once

#include "report.h"

#include <string>
#include <utility>
#include <vector>

namespace morvane::report {

inline std::size_t index_of(Kind kind) { return static_cast<std::size_t>(kind); }

inline constexpr char output_config[] = "/etc/streamprofile-service/streamprofiles.conf";
inline constexpr const char *vostel_configs[] = {"/etc/dynamic/streamprofile.conf",
                                                 "/etc/dynamic/param/streamprofile.conf"};

// Every member a finding of some kind holds beyond kind, severity, group and
// key, visited in the document's order: written to JSON, read back from it,
// or looked up by name.
struct Members {
    virtual ~Members() = default;
    virtual void text(const char *name, std::string &text) = 0;
    virtual void texts(const char *name, std::vector<std::string> &texts) = 0;
    virtual void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) = 0;
    virtual void number(const char *name, std::size_t &n) = 0;
    virtual void flag(const char *name, bool &flag) = 0;
};

// A finding kind, declared once: its name and severity, its members, what a
// survey groups it by (a member's text; "key" for the finding's key), and
// its line in words.
struct KindInfo {
    const char *name;
    Severity severity;
    const char *concerns;
    void (*members)(Members &, Finding &);
    std::string (*line)(const Finding &);
};

extern const KindInfo kinds[kind_count];

// Text safe for a message line and valid UTF-8, whatever its bytes: control
// characters escaped as log_text escapes them, and each byte that is not
// part of valid UTF-8 as a three-digit octal escape.
std::string clean(const std::string &text);

}  // namespace morvane::report
