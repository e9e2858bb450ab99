// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

#include "fake_quarnparser.h"

#include "quarnparser.h"

#include <cstdlib>
#include <cstring>

namespace {

FakeParserScript script;
std::vector<std::string> calls;
int alive = 0;

}  // namespace

struct quarnparser {
    FakeParserScript script;
    std::size_t next = 0;
    bool loaded = false;
    quarnparser_cfg current{};
    char *texts[3] = {};
};

namespace {

// A record is valid only until the next call: the texts of the one before
// are overwritten and freed, so that a use of them shows, and under
// AddressSanitizer fails.
void drop_record(quarnparser *parser)
{
    for (char *&text : parser->texts) {
        if (text) std::memset(text, '~', std::strlen(text));
        std::free(text);
        text = nullptr;
    }
    parser->current = quarnparser_cfg{"~stale~", "~stale~", "~stale~"};
}

char *copy_of(const std::string &text)
{
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

void fake_parser_script(FakeParserScript s)
{
    script = std::move(s);
    calls.clear();
}

const std::vector<std::string> &fake_parser_calls() { return calls; }

int fake_parsers_alive() { return alive; }

extern "C" {

quarnparser *quarnparser_new(void)
{
    calls.push_back("new");
    ++alive;
    return new quarnparser{script};
}

int quarnparser_load_cfg(quarnparser *parser, const char *path)
{
    calls.push_back(std::string("load ") + path);
    parser->loaded = parser->script.load_succeeds;
    return parser->loaded ? 1 : 0;
}

const quarnparser_cfg *quarnparser_get_next_cfg(quarnparser *parser)
{
    calls.push_back("next");
    // The conversion must not ask for entries of a file that did not load.
    if (!parser->loaded) std::abort();
    drop_record(parser);
    if (parser->next >= parser->script.entries.size()) return nullptr;
    const FakeEntry &e = parser->script.entries[parser->next++];
    parser->texts[0] = copy_of(e.group);
    parser->texts[1] = copy_of(e.key);
    parser->texts[2] = e.value ? copy_of(*e.value) : nullptr;
    parser->current = quarnparser_cfg{parser->texts[0], parser->texts[1], parser->texts[2]};
    return &parser->current;
}

const char *quarnparser_get_error(quarnparser *) { return "scripted failure"; }

void quarnparser_free(quarnparser *parser)
{
    calls.push_back("free");
    --alive;
    drop_record(parser);
    delete parser;
}

}  // extern "C"
