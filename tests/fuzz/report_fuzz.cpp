// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Feeds arbitrary prior-format bytes through the preview's report and checks
// that the JSON document is strict JSON, whatever the bytes: valid UTF-8, no
// raw control character (the pretty printer's line ends aside, which never
// fall inside a string), and read back by json-glib; and that the report for
// a person is valid UTF-8 too. Each finding reads back from the document to
// one that writes the same JSON, as the survey reads its lines.

#include "fuzz_input.h"
#include "report.h"

#include <glib.h>
#include <json-glib/json-glib.h>

namespace {

void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
void ignore_print(const gchar *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(ignore_log, nullptr);
    g_set_printerr_handler(ignore_print);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzFile file(data, size);
    const morvane::report::Report report = morvane::report::analyse(file.path());
    const std::string json = morvane::report::to_json(report);
    FUZZ_CHECK(g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr));
    for (const char c : json) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
    JsonParser *parser = json_parser_new();
    FUZZ_CHECK(json_parser_load_from_data(parser, json.data(), static_cast<gssize>(json.size()), nullptr));
    JsonArray *findings = json_object_get_array_member(json_node_get_object(json_parser_get_root(parser)), "findings");
    morvane::report::Report back;
    for (guint i = 0; i < json_array_get_length(findings); ++i) {
        std::string why;
        std::optional<morvane::report::Finding> f =
            morvane::report::finding_from_json(json_array_get_element(findings, i), &why);
        FUZZ_CHECK(f.has_value());
        back.findings.push_back(std::move(*f));
    }
    FUZZ_CHECK(morvane::report::finding_texts(back) == morvane::report::finding_texts(report));
    g_object_unref(parser);
    const std::string text = morvane::report::to_text(report, false);
    FUZZ_CHECK(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
    return 0;
}
