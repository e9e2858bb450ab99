// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Feeds arbitrary bytes to the survey as one dump: any archive libarchive
// reads, its layouts, links, nesting and budgets, or a bare prior file. The
// dump's line must read back to the result it was written from. libFuzzer's
// -rss_limit_mb and -timeout (scripts/fuzz.sh) hold each input to what the
// dump's budgets allow: the real ones (archive_budgets_fuzz), or the low
// ones that tests/fuzz/CMakeLists.txt gives archive_fuzz.

#include "survey_fuzz.h"

using namespace morvane::survey;

namespace {

// One dump of a run of one.
Options run_of_one()
{
    Options options;
    options.run = std::string(32, '0');
    options.run_size = 1;
#ifdef MORVANE_FUZZ_MAX_MEMBER_SIZE
    // With the low budgets, a prior file within them.
    options.max_member_size = MORVANE_FUZZ_MAX_MEMBER_SIZE;
#endif
    return options;
}

const Options options = run_of_one();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    survey_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzFile file(data, size);
    std::string layout, inner;
    const Report report = survey_one(options, file.path(), layout, inner);
    const Keep keep{true, true, true};
    std::string line;
    DumpResult result;
    FUZZ_CHECK(line_and_result(options, report, file.path(), layout, inner, 0, keep, &line, &result));
    std::string error;
    const std::optional<DumpResult> back = result_from_line(options, line, &error, keep);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(survey_fuzz::same(*back, result));
    // The line reader keeps the last document it parsed until it parses the
    // next; left holding one of constant size, it frees this input's tree
    // here, so that libFuzzer, finding as many frees as mallocs, need not run
    // the input again to look for a leak.
    FUZZ_CHECK(!result_from_line(options, "{}", &error, keep));
    return 0;
}
