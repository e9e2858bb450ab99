// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's line, written straight from the report, against the text
// json-glib made of the same document as a tree (the way lines were made
// before, kept here as the oracle); and the result made from the report
// against the result read back from the line, so that a run and a merge of
// its lines agree by construction. Over every dump that
// MORVANE_RESULT_DUMPS lists (survey_result_test.sh makes the bench's fleet
// and the fixtures) and over reports made to try the writer's escapes.

#include "../src/report/kinds.h"
#include "../src/survey/dump.h"
#include "../src/survey/options.h"
#include "../src/survey/result.h"

#include "archive_tree.h"
#include "json_writer.h"
#include "report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <json-glib/json-glib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace morvane;
using report::Finding;
using report::Kind;
using report::Report;

// The document as it was made before the writer: a json-glib tree.
void oracle_text(JsonBuilder *b, const std::string &text) { report::add_text(b, text); }

// An absent text still gets its member, with null as the value, while an empty string is written
// as "". Callers that want an empty string to read as null, as for file and hint, turn it into
// nullopt first.
void oracle_optional(JsonBuilder *b, const char *name, const std::optional<std::string> &text)
{
    json_builder_set_member_name(b, name);
    if (text)
        oracle_text(b, *text);
    else
        json_builder_add_null_value(b);
}

void oracle_texts(JsonBuilder *b, const char *name, const std::vector<std::string> &texts)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_array(b);
    for (const std::string &t : texts) oracle_text(b, t);
    json_builder_end_array(b);
}

// Handed to a kind's members function, which calls back once per member, so the order of those
// calls is the order in the text. Each override sets the member name and then adds one value, and
// so needs the builder to be inside an open object. The references are mutable by the interface;
// these overrides only read through them.
struct OracleMembers : report::Members {
    explicit OracleMembers(JsonBuilder *b) : b(b) {}
    void text(const char *name, std::string &text) override
    {
        json_builder_set_member_name(b, name);
        oracle_text(b, text);
    }
    void texts(const char *name, std::vector<std::string> &texts) override { oracle_texts(b, name, texts); }
    // Each pair becomes an array of two strings rather than a member of an object, so the order is
    // kept and a key that occurs twice is written twice.
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        json_builder_set_member_name(b, name);
        json_builder_begin_array(b);
        for (const auto &[key, text] : pairs) {
            json_builder_begin_array(b);
            oracle_text(b, key);
            oracle_text(b, text);
            json_builder_end_array(b);
        }
        json_builder_end_array(b);
    }
    // JSON integers are signed 64-bit in json-glib, hence the cast; a count above G_MAXINT64 would
    // come out negative.
    void number(const char *name, std::size_t &n) override
    {
        json_builder_set_member_name(b, name);
        json_builder_add_int_value(b, static_cast<gint64>(n));
    }
    void flag(const char *name, bool &flag) override
    {
        json_builder_set_member_name(b, name);
        json_builder_add_boolean_value(b, flag);
    }
    // Borrowed: whoever made the builder releases it, after this object is done with it.
    JsonBuilder *b;
};

// Adds one object at the builder's current place, which must accept a value: an open array in
// oracle_node, the root in oracle_finding_text. The members common to all kinds come first, then
// those the kind itself names.
void oracle_finding(JsonBuilder *b, const Finding &f)
{
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "kind");
    json_builder_add_string_value(b, report::kind_name(f.kind));
    json_builder_set_member_name(b, "severity");
    json_builder_add_string_value(b, report::severity_name(report::severity_of(f.kind)));
    oracle_optional(b, "group", f.group);
    oracle_optional(b, "key", f.key);
    OracleMembers members(b);
    // The kind's entry in the table decides which fields of the finding are written. The cast is
    // needed because members takes a mutable finding; it leaves f unchanged only as long as
    // OracleMembers does not write through its references.
    report::kinds[report::index_of(f.kind)].members(members, const_cast<Finding &>(f));
    json_builder_end_object(b);
}

void oracle_number(JsonBuilder *b, const char *name, gint64 n)
{
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, n);
}

// Builds the document in the exact order the writer must follow, since the tests compare texts and
// not trees. Names, constants and the library's details are taken from the report code itself, so
// what is checked is their form and place, not their values. The caller owns the returned node and
// must unref it.
JsonNode *oracle_node(const Report &r, const std::vector<std::pair<std::string, std::string>> &extra)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    oracle_number(b, "format_version", report::report_format);
    json_builder_set_member_name(b, "tool");
    json_builder_begin_object(b);
    oracle_optional(b, "name", std::string("morvane"));
    oracle_optional(b, "version", std::string(MORVANE_VERSION));
    json_builder_end_object(b);
    const report::Library library = report::loaded_library();
    json_builder_set_member_name(b, "library");
    json_builder_begin_object(b);
    oracle_optional(b, "path", library.path);
    oracle_optional(b, "version", library.version);
    json_builder_end_object(b);
    oracle_optional(b, "prior", r.prior);
    // The extra members stand between prior and file, in the order given.
    for (const auto &[name, text] : extra) oracle_optional(b, name.c_str(), text);
    oracle_optional(b, "file", r.file.empty() ? std::nullopt : std::optional(r.file));
    oracle_optional(b, "status", std::string(report::status_name(r.status)));
    json_builder_set_member_name(b, "error");
    // Only these two statuses write an error object; for the others r.error, r.line and r.column
    // are ignored and the member is null.
    if (r.status == report::Status::does_not_load || r.status == report::Status::prior_error) {
        json_builder_begin_object(b);
        oracle_optional(b, "message", r.error);
        json_builder_set_member_name(b, "line");
        // Line and column are each optional on their own, so an error without a place still has
        // both members, as null.
        if (r.line)
            json_builder_add_int_value(b, *r.line);
        else
            json_builder_add_null_value(b);
        json_builder_set_member_name(b, "column");
        if (r.column)
            json_builder_add_int_value(b, *r.column);
        else
            json_builder_add_null_value(b);
        json_builder_end_object(b);
    } else {
        json_builder_add_null_value(b);
    }
    oracle_optional(b, "hint", r.hint.empty() ? std::nullopt : std::optional(r.hint));
    // The lists of files follow from the status alone. Without a migration both are still written,
    // as empty arrays.
    const bool migrates = r.status == report::Status::migrates;
    json_builder_set_member_name(b, "files");
    json_builder_begin_object(b);
    oracle_texts(b, "written", migrates ? std::vector<std::string>{report::output_config} : std::vector<std::string>{});
    oracle_texts(b, "removed",
                 migrates ? std::vector<std::string>(std::begin(report::vostel_configs), std::end(report::vostel_configs))
                          : std::vector<std::string>{});
    json_builder_end_object(b);
    json_builder_set_member_name(b, "findings");
    json_builder_begin_array(b);
    for (const Finding &f : r.findings) oracle_finding(b, f);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "summary");
    json_builder_begin_object(b);
    oracle_number(b, "entries_read", static_cast<gint64>(r.entries_read));
    oracle_number(b, "groups", static_cast<gint64>(r.groups));
    oracle_number(b, "profiles_written", static_cast<gint64>(r.profiles_written));
    // One member for each kind in table order, zero counts included, so the summary has the same
    // members whatever was found.
    for (std::size_t k = 0; k < report::kind_count; ++k)
        oracle_number(b, report::kinds[k].name, static_cast<gint64>(r.counts[k]));
    json_builder_end_object(b);
    // Whether the pointer is set decides, not the size: an empty output is a text, no output is
    // null.
    oracle_optional(b, "output", r.output ? std::optional<std::string>(r.output_text()) : std::nullopt);
    json_builder_end_object(b);
    // The caller gets a node of its own here, so the builder can be released before the node is
    // used.
    JsonNode *root = json_builder_get_root(b);
    g_object_unref(b);
    return root;
}

std::string oracle_document(const Report &r, const std::vector<std::pair<std::string, std::string>> &extra,
                            bool pretty)
{
    JsonNode *root = oracle_node(r, extra);
    // The document ends in a newline, which the survey's line in oracle_line does not have.
    std::string text = report::strict_json(report::json_text(root, pretty).c_str()) + "\n";
    json_node_unref(root);
    return text;
}

// The survey's line as it was made: the document's tree with its "survey"
// member added.
std::string oracle_line(const survey::Options &o, const Report &r, const std::string &name,
                        const std::string &layout, const std::string &inner, std::size_t position)
{
    std::vector<std::pair<std::string, std::string>> extra{
        {"dump", name}, {"key", survey::key_of(o, name, inner)}, {"layout", layout}};
    // Unlike the members that turn null, nested and shard are left out altogether when empty.
    if (!inner.empty()) extra.push_back({"nested", inner});
    if (!o.shard.empty()) extra.push_back({"shard", o.shard});
    JsonNode *root = oracle_node(r, extra);
    // A JsonObject keeps its members in the order they were added, so setting this one on the
    // finished root puts it last in the line.
    JsonObject *s = json_object_new();
    json_object_set_string_member(s, "run", o.run.c_str());
    json_object_set_int_member(s, "position", static_cast<gint64>(position));
    json_object_set_int_member(s, "dumps", static_cast<gint64>(o.run_size));
    // The array is made only when there is an entry for each dump of the run. Otherwise files
    // stays null, which also stops the loop below at once, and the member is left out.
    JsonArray *files = o.dump_files.size() == o.run_size ? json_array_new() : nullptr;
    // A half-open range of indexes into dump_files: from is included, to is not.
    const auto [from, to] = survey::files_held(position, o.shard_n, o.run_size);
    for (std::size_t i = from; files && i < to; ++i) {
        const survey::DumpFile &f = o.dump_files[i];
        // A negative size means there is no file to describe. The null keeps the place, so that
        // later entries still line up with their dumps.
        if (f.size < 0) {
            json_array_add_null_element(files);
            continue;
        }
        JsonArray *pair = json_array_new();
        json_array_add_int_element(pair, f.size);
        json_array_add_int_element(pair, f.mtime);
        // The array takes over pair, as the object takes over files and the root takes over s
        // below; unreferencing the root alone then frees them all.
        json_array_add_array_element(files, pair);
    }
    if (files) json_object_set_array_member(s, "files", files);
    json_object_set_object_member(json_node_get_object(root), "survey", s);
    std::string line = report::strict_json(report::json_text(root, false).c_str());
    json_node_unref(root);
    return line;
}

// Text on one line straight from json-glib, without the strict_json step that documents and lines
// go through, for comparison with finding_text.
std::string oracle_finding_text(const Finding &f)
{
    JsonBuilder *b = json_builder_new();
    oracle_finding(b, f);
    JsonNode *root = json_builder_get_root(b);
    std::string text = report::json_text(root, false);
    json_node_unref(root);
    g_object_unref(b);
    return text;
}

// Runs as a whole survey, and as its second shard of three, each with a
// dump file that has no size (a directory without a prior file) beside
// ones that have.
std::vector<survey::Options> runs_of(std::size_t size)
{
    // Index 0 is the whole run and index 1 the shard; the dump test relies on this when it surveys
    // with runs[0].
    std::vector<survey::Options> runs(2);
    for (survey::Options &o : runs) {
        o.run = "0123456789abcdef0123456789abcdef";
        o.run_size = size;
        // Adds exactly run_size entries, which is what makes oracle_line write the files member.
        // Indexes 3, 10, 17 and so on have size -1; index 0 has size 0, which is a file, though an
        // empty one; index 5 has size 65 and time 1700000005.
        for (std::size_t i = 0; i < size; ++i)
            o.dump_files.push_back(i % 7 == 3 ? survey::DumpFile{-1, 1700000000} : survey::DumpFile{gint64(i * 13), 1700000000 + gint64(i)});
    }
    runs[1].shard = "1/3";
    // Shards count from zero here, so 1 of 3 is the second.
    runs[1].shard_k = 1;
    runs[1].shard_n = 3;
    runs[1].key_is_path = true;
    return runs;
}

// Six of the eight combinations of the three switches. With the two runs this makes twelve
// comparisons for each report.
const survey::Keep keeps[] = {{false, false, false}, {true, false, false}, {false, true, true},
                              {true, true, true},    {false, false, true}, {true, true, false}};

std::string show(const survey::Keep &k)
{
    return std::string("words ") + (k.words ? "on" : "off") + ", output " + (k.output ? "on" : "off") +
           ", digests " + (k.digests ? "on" : "off");
}

// The first member in which two results differ, for the failure's message.
std::string first_difference(const survey::DumpResult &a, const survey::DumpResult &b)
{
// Returns the member's name as text from the enclosing function at the first inequality, so the
// order of the list decides which one is named. A member missing from the list would be reported
// as "nothing" even though the results differ.
#define MEMBER(m) \
    if (!(a.m == b.m)) return #m;
    MEMBER(dump) MEMBER(key) MEMBER(shard) MEMBER(run) MEMBER(run_size) MEMBER(position) MEMBER(files)
    MEMBER(status) MEMBER(layout) MEMBER(error) MEMBER(profiles) MEMBER(output) MEMBER(findings)
    MEMBER(concerns) MEMBER(concern_counts) MEMBER(n_findings) MEMBER(words) MEMBER(output_text)
#undef MEMBER
    if (!(a.loss_list == b.loss_list)) return "loss_list";
    for (std::size_t k = 0; k < report::kind_count; ++k)
        if (a.counts[k] != b.counts[k]) return "counts";
    return "nothing";
}

// Every check for one report: the document in both forms, the line, each
// finding's text, and the result made from the report against the line's.
void check_report(const std::vector<survey::Options> &runs, const Report &r, const std::string &name,
                  const std::string &layout, const std::string &inner, std::size_t position)
{
    // The document is tried indented with extra members and on one line without any, so both forms
    // and both cases of extra are covered by two comparisons.
    const std::vector<std::pair<std::string, std::string>> extra{{"dump", name}, {"layout", layout}};
    ASSERT_EQ(report::to_json(r, extra, true), oracle_document(r, extra, true)) << name;
    ASSERT_EQ(report::to_json(r, {}, false), oracle_document(r, {}, false)) << name;
    for (const Finding &f : r.findings) ASSERT_EQ(report::finding_text(f), oracle_finding_text(f)) << name;
    for (const survey::Options &o : runs) {
        for (const survey::Keep &keep : keeps) {
            std::string line;
            survey::DumpResult direct;
            const bool made = survey::line_and_result(o, r, name, layout, inner, position, keep, &line, &direct);
            // The line is compared before looking at made, because it has to be written even where
            // no result comes of it.
            ASSERT_EQ(line, oracle_line(o, r, name, layout, inner, position)) << name;
            std::string error;
            const std::optional<survey::DumpResult> back = survey::result_from_line(o, line, &error, keep);
            // The two ways must agree on whether there is a result at all. This also guards the
            // dereference of back below: past this check and the next line, back holds a value.
            ASSERT_EQ(made, back.has_value()) << name << ": " << error;
            if (!made) continue;
            ASSERT_TRUE(direct == *back) << name << ": " << first_difference(direct, *back) << " differs, with " << show(keep) << " in run " << (o.shard.empty() ? "whole" : o.shard);
            // Equality with back would also hold if both sides had left the digest at its default,
            // so that is ruled out separately.
            if (keep.digests && direct.output) {
                // Digests that are taken, and of the text a merge reads.
                EXPECT_NE(*direct.output, survey::Digest{}) << name;
            }
        }
    }
}

TEST(SurveyResult, EveryListedDumpReadsBackAsMade)
{
    const char *list = std::getenv("MORVANE_RESULT_DUMPS");
    if (!list) GTEST_SKIP() << "MORVANE_RESULT_DUMPS names no list (survey_result_test.sh makes one)";
    std::ifstream in(list);
    std::vector<std::string> dumps;
    // One name per line, blank lines skipped. A list that cannot be opened reads as empty and
    // fails the size check below instead of passing unnoticed.
    for (std::string name; std::getline(in, name);)
        if (!name.empty()) dumps.push_back(name);
    ASSERT_GT(dumps.size(), 100u);
    const std::vector<survey::Options> runs = runs_of(dumps.size());
    // The conversion's messages, which the survey keeps from the terminal.
    g_set_printerr_handler([](const gchar *) {});
    // Indexed by the value of Status, so the array needs a slot for each status there is.
    std::size_t statuses[4] = {}, findings = 0;
    for (std::size_t i = 0; i < dumps.size(); ++i) {
        std::string layout, inner;
        // Each dump is surveyed once, with the whole run's options; the same report then serves
        // for both runs. Layout and inner are filled in by the call.
        const Report r = survey::survey_one(runs[0], dumps[i], layout, inner);
        ++statuses[static_cast<std::size_t>(r.status)];
        findings += r.findings.size();
        check_report(runs, r, dumps[i], layout, inner, i);
        // A failed ASSERT only returns from check_report, so the loop has to stop itself.
        if (HasFatalFailure()) return;
    }
    // The list tried each status and many findings, or it tried little.
    for (std::size_t n : statuses) EXPECT_GT(n, 0u);
    EXPECT_GT(findings, dumps.size());
}

// Copies by length, so a NUL inside the text is kept and the size must travel separately, in
// output_size. The extra byte holds a closing NUL and gives the empty text a buffer that is not
// null. Memory from g_malloc has to go back through g_free, hence the deleter.
std::shared_ptr<const char> bytes_of(const std::string &text)
{
    char *copy = static_cast<char *>(g_malloc(text.size() + 1));
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    return std::shared_ptr<const char>(copy, g_free);
}

// Texts that try the escapes: every control character, 0x1f alone,
// U+2028 and U+2029, bytes that are not UTF-8, a NUL, quotes and
// backslashes, the empty text, and a long one.
std::vector<std::string> crafted_texts()
{
    std::string controls;
    // Starts at 1, since a NUL is tried in a text of its own; 0x7f lies outside this range and is
    // added after it.
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "\x7f";
    std::string long_text;
    // Each round adds 14 bytes, for 14000 in all, with escapes close together.
    for (int i = 0; i < 1000; ++i) long_text += "caf\xc3\xa9 \"q\" \\ \x1f\n";
    // Plain runs of every length up to 40 between escapes, over more than
    // the pieces the writer escapes at once.
    std::string runs;
    // Lengths run from 0 to 40 and start over. A length divisible by five is followed by five
    // bytes mixing a two-byte character, a control character, a quote and 0x7f, any other by a
    // newline. One round makes 897 bytes, so the text holds more than three rounds.
    for (int n = 0; runs.size() < 3000; n = (n + 1) % 41)
        runs += std::string(static_cast<std::size_t>(n), 'r') + (n % 5 ? "\n" : "\xc3\xa9\x01\"\x7f");
    // The literal with b is split because a hex escape would otherwise take the b as another
    // digit. The text with a NUL is given its length of 10, or it would end at "nul". The bytes ed
    // a0 80 encode a surrogate, which UTF-8 does not allow.
    return {"",
            controls,
            "\x1f",
            "a\x1f" "b\x1f",
            "\xe2\x80\xa8 and \xe2\x80\xa9",
            "caf\xe9",
            "\xff\xfe",
            std::string("nul\0inside", 10),
            "\"quoted\" \\back\\ /slash/",
            "\xf0\x9f\x98\x80 \xed\xa0\x80",
            long_text,
            runs};
}

TEST(SurveyResult, CraftedReportsReadBackAsMade)
{
    const std::vector<std::string> texts = crafted_texts();
    // Twelve texts with four statuses make 48 reports for a run of 36, so the last twelve reuse
    // positions 0 to 11.
    const std::vector<survey::Options> runs = runs_of(texts.size() * 3);
    std::size_t position = 0;
    for (const std::string &t : texts) {
        for (report::Status status : {report::Status::migrates, report::Status::does_not_load,
                                      report::Status::prior_error, report::Status::nothing_to_migrate}) {
            Report r;
            r.prior = t;
            r.file = t;
            r.status = status;
            if (status == report::Status::does_not_load || status == report::Status::prior_error) {
                r.error = t;
                // A prior_error keeps line and column unset, which tries the nulls inside the
                // error object.
                if (status == report::Status::does_not_load) r.line = 3, r.column = 7;
                r.hint = t;
            }
            // Only a migrating report may carry an output, and it must; otherwise there would be
            // no result to compare.
            if (status == report::Status::migrates) {
                r.output = bytes_of(t);
                r.output_size = t.size();
            }
            r.entries_read = 12, r.groups = 4, r.profiles_written = 3;
            for (std::size_t k = 0; k < report::kind_count; ++k) {
                Finding f;
                f.kind = static_cast<Kind>(k);
                // With the next line this covers the four cases: kind 0 has neither group nor key,
                // 1 has both, 2 only a key, 3 only a group.
                if (k % 2) f.group = t;
                if (k % 3) f.key = t;
                // All text fields are filled whatever the kind; the kind's members function picks
                // the ones that are written.
                f.name = f.kept_by = f.old_text = f.new_text = f.cut_off = f.reason = f.value = f.at = f.target = t;
                f.dropped = {{t, t}, {"Name", t}};
                f.differs = {t, "Description"};
                f.groups = {t, t + "2"};
                f.found = {t};
                // Odd kinds shrink from 200 to 64 bytes, even ones grow to 300.
                f.bytes_before = 200, f.bytes_after = k % 2 ? 64 : 300;
                f.absolute = k % 2;
                r.findings.push_back(f);
                // The same finding twice, to try duplicates; the count goes up by two to match,
                // since a count that disagrees with the findings gives no result.
                r.findings.push_back(f);
                r.counts[k] += 2;
            }
            const std::string name = "crafted-" + std::to_string(position);
            check_report(runs, r, t, "root", position % 2 ? t : "", position % runs[0].run_size);
            if (HasFatalFailure()) return;
            ++position;
        }
    }
}

// A report whose line would not read back is no result either way: a
// count its findings contradict, an output where its status has none.
TEST(SurveyResult, InconsistentReportsAreNoResult)
{
    const std::vector<survey::Options> runs = runs_of(4);
    Report counted;
    counted.status = report::Status::nothing_to_migrate;
    counted.findings.push_back({});
    Report output_without_migrating;
    output_without_migrating.status = report::Status::nothing_to_migrate;
    output_without_migrating.output = bytes_of("x=1\n");
    output_without_migrating.output_size = 4;
    Report migrating_without_output;
    migrating_without_output.status = report::Status::migrates;
    for (const Report *r : {&counted, &output_without_migrating, &migrating_without_output}) {
        std::string line;
        survey::DumpResult result;
        // The line is written although the call returns false, and reading that line back must
        // then refuse it with a reason.
        EXPECT_FALSE(survey::line_and_result(runs[0], *r, "d", "root", "", 1, {}, &line, &result));
        std::string error;
        EXPECT_FALSE(survey::result_from_line(runs[0], line, &error, {}).has_value());
        EXPECT_FALSE(error.empty());
    }
}

// The writer alone, against json-glib's generator, on shapes the document
// does not hold: empty objects, nested arrays, negative numbers, names that
// need escapes.
TEST(JsonWriter, ShapesAsJsonGlibWritesThem)
{
    // Each call on the builder is paired with the same call on the writer; a new shape needs both,
    // in the same order.
    for (const bool pretty : {false, true}) {
        JsonBuilder *b = json_builder_new();
        std::string text;
        report::JsonWriter w(&text, pretty);
        json_builder_begin_object(b);
        w.begin_object();
        for (const std::string &t : crafted_texts()) {
            // The builder takes C strings, which a NUL would cut short, and expects UTF-8. This
            // passes over four of the twelve texts. The rest differ from each other, as they must,
            // because a JsonObject holds a name only once.
            if (t.find('\0') != std::string::npos || !g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr))
                continue;
            json_builder_set_member_name(b, t.c_str());
            w.name(t);
            json_builder_begin_array(b);
            w.begin_array();
            json_builder_begin_object(b);
            w.begin_object();
            json_builder_end_object(b);
            w.end_object();
            json_builder_begin_array(b);
            w.begin_array();
            json_builder_end_array(b);
            w.end_array();
            // The smallest value has no positive counterpart in 64 bits, so a writer that negates
            // before making digits would fail here.
            json_builder_add_int_value(b, G_MININT64);
            w.number(G_MININT64);
            json_builder_add_int_value(b, G_MAXINT64);
            w.number(G_MAXINT64);
            json_builder_add_boolean_value(b, true);
            w.boolean(true);
            json_builder_add_null_value(b);
            w.null();
            json_builder_begin_array(b);
            w.begin_array();
            json_builder_add_string_value(b, t.c_str());
            w.string(t);
            json_builder_end_array(b);
            w.end_array();
            json_builder_end_array(b);
            w.end_array();
        }
        json_builder_end_object(b);
        w.end_object();
        JsonNode *root = json_builder_get_root(b);
        EXPECT_EQ(text, report::strict_json(report::json_text(root, pretty).c_str())) << (pretty ? "pretty" : "one line");
        json_node_unref(root);
        g_object_unref(b);
    }
}

// The parser reads each member through the memory file by name: whatever
// sizes came before, it holds exactly this one's bytes, no tail of a longer
// one, none short of a shorter one.
TEST(MemoryFile, HoldsExactlyEachFileWhateverCameBefore)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Sizes on and beside page boundaries, ordered so that long files are followed by short or
    // empty ones and the other way round, such as 20 pages, then 2, then a single byte.
    std::vector<std::size_t> sizes = {0,        1,         page - 1, page,  page + 1, 3 * page, 0,
                                      9 * page, 20 * page, 2 * page, 1,     page + 1, page,     8 * page + 1};
    // A fixed seed, so that a failure comes back with the same sizes on the next run.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) sizes.push_back(random() % (12 * page));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string data(sizes[i], '\0');
        // The pattern shifts by one letter per file: file 0 starts with a, file 1 with b. A byte
        // left over from the file before therefore differs at its offset.
        for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<char>('a' + (i + b) % 26);
        const char *step = nullptr;
        const int fd = morvane::report::memory_file(data, &step);
        ASSERT_GE(fd, 0) << step;
        // Opening by name gives a new file description that starts at offset zero, so the read
        // does not depend on where fd stands.
        const int in = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        std::string got;
        char buffer[4096];
        // Ends at the end of the file or at a read error; an error then shows up as a size that is
        // too short.
        for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        close(in);
        ASSERT_EQ(got.size(), data.size()) << "file " << i;
        // A plain truth check, so that a failure does not print many pages of data.
        ASSERT_TRUE(got == data) << "file " << i << " of " << data.size() << " bytes";
    }
}

}  // namespace
