// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Feeds arbitrary bytes to the survey's line reader, as --merge and
// --baseline read lines made elsewhere. A line it accepts holds a report:
// written again from what it holds, that report's line reads back to the
// same result.

#include "survey_fuzz.h"

#include <json-glib/json-glib.h>

using namespace morvane;
using namespace morvane::survey;

namespace {

// The report a line holds, as far as a result tells it.
report::Report report_of(JsonObject *line, const DumpResult &r)
{
    report::Report report;
    for (auto status : {report::Status::migrates, report::Status::nothing_to_migrate, report::Status::does_not_load,
                        report::Status::prior_error})
        if (r.status == report::status_name(status)) report.status = status;
    report.error = r.error;
    JsonArray *findings = json_object_get_array_member(line, "findings");
    for (guint i = 0; i < json_array_get_length(findings); ++i) {
        std::string why;
        std::optional<report::Finding> f = report::finding_from_json(json_array_get_element(findings, i), &why);
        FUZZ_CHECK(f.has_value());
        ++report.counts[static_cast<std::size_t>(f->kind)];
        report.findings.push_back(std::move(*f));
    }
    report.profiles_written = static_cast<std::size_t>(r.profiles);
    if (r.output_text) {
        auto *copy = static_cast<char *>(g_malloc(r.output_text->size() + 1));
        std::copy(r.output_text->begin(), r.output_text->end(), copy);
        report.output.reset(copy, g_free);
        report.output_size = r.output_text->size();
    }
    return report;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    survey_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const Keep keep{true, true, true};
    std::string error;
    Options options;
    const std::optional<DumpResult> r = result_from_line(options, text, &error, keep);
    if (!r) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    JsonParser *parser = json_parser_new();
    FUZZ_CHECK(json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), nullptr));
    JsonObject *line = json_node_get_object(json_parser_get_root(parser));
    std::string inner;
    if (JsonNode *nested = json_object_get_member(line, "nested")) FUZZ_CHECK(report::text_from_json(nested, &inner));
    const report::Report report = report_of(line, *r);
    g_object_unref(parser);
    options.shard = r->shard;
    // A line of an earlier survey says nothing of its run; written again,
    // it says this one's.
    const bool placed = r->position >= 0;
    options.run = placed ? r->run : std::string(32, '0');
    options.run_size = placed ? static_cast<std::size_t>(r->run_size) : 1;
    std::string again;
    DumpResult written;
    FUZZ_CHECK(line_and_result(options, report, r->dump, r->layout, inner, placed ? static_cast<std::size_t>(r->position) : 0,
                               keep, &again, &written));
    FUZZ_CHECK(!placed || (written.run == r->run && written.position == r->position && written.run_size == r->run_size));
    FUZZ_CHECK(survey_fuzz::same(written, *r));
    const std::optional<DumpResult> back = result_from_line(options, again, &error, keep);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(survey_fuzz::same(*back, *r));
    return 0;
}
