#include "fake_quarnparser.h"

#include "quarnparser.h"

#include <cstdlib>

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
};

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
    if (parser->next >= parser->script.entries.size()) return nullptr;
    const FakeEntry &e = parser->script.entries[parser->next++];
    parser->current = quarnparser_cfg{e.group.c_str(), e.key.c_str(),
                                      e.value ? e.value->c_str() : nullptr};
    return &parser->current;
}

const char *quarnparser_get_error(quarnparser *) { return "scripted failure"; }

void quarnparser_free(quarnparser *parser)
{
    calls.push_back("free");
    --alive;
    delete parser;
}

}  // extern "C"
