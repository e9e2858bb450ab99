// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A scripted stand-in for libquarnparser, linked into the unit tests in its
// place. It hands out the entries it is given and logs every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct FakeEntry {
    std::string group;
    std::string key;
    std::optional<std::string> value;
};

struct FakeParserScript {
    bool load_succeeds = true;
    std::vector<FakeEntry> entries;
};

// Sets what the next parser created will do, and clears the call log.
void fake_parser_script(FakeParserScript script);

// The calls made since the last fake_parser_script(), in order, for example
// "new", "load /path", "next", "free".
const std::vector<std::string> &fake_parser_calls();

// Parsers created and not yet freed.
int fake_parsers_alive();
