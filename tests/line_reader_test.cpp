// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's line reader (line_reader.cpp, over simdjson) against the
// json-glib reader it replaced, kept here as the oracle: each line of the
// survey's own runs (the arguments, JSONL files) and many a mutation of
// each (truncated, bytes flipped or inserted, a member's value changed,
// a member renamed or given twice, escapes and numbers rewritten, text
// after the line) must give both the same result, or the same message.
// Where they differ, only a text that is not JSON (RapidJSON's strict
// reader refuses it, or it escapes half a surrogate pair) and that
// json-glib yet took may be refused by the new reader alone. Each mismatch found is kept in tests/golden/lines.

#include "glib_line_reader.h"
#include "options.h"
#include "result.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace morvane;
using namespace morvane::survey;
using namespace morvane::report;

namespace {

// Whether RapidJSON's strict reader takes the text as one JSON document:
// UTF-8 checked, nothing but white space after it.
bool strict_json_text(const std::string &text)
{
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    return !d.HasParseError();
}

// Whether the text escapes half a surrogate pair (\ud800 alone, or
// \udc00): JSON's grammar lets it, but it is no Unicode text, and readers
// differ on what it means.
bool half_surrogate(const std::string &text)
{
    auto unit = [&text](std::size_t at) -> long {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        const std::string digits = text.substr(at + 2, 4);
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
        return std::strtol(digits.c_str(), nullptr, 16);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        const long u = unit(i);
        if (u < 0) {
            ++i;  // another escape: its letter is not one
            continue;
        }
        if (u >= 0xdc00 && u < 0xe000) return true;
        if (u >= 0xd800 && u < 0xdc00) {
            const long low = unit(i + 6);
            if (low < 0xdc00 || low >= 0xe000) return true;
            i += 11;
        } else {
            i += 5;
        }
    }
    return false;
}

// Whether json-glib parses the text, whatever it holds.
bool glib_parses(const std::string &text)
{
    static JsonParser *parser = json_parser_new();
    return json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::string describe(const DumpResult &r, bool digests = true)
{
    std::ostringstream o;
    o << "dump=" << r.dump << " key=" << r.key << " shard=" << r.shard << " run=" << r.run << " size=" << r.run_size
      << " position=" << r.position << " files=";
    if (r.files)
        for (const DumpFile &f : *r.files) o << f.size << ':' << f.mtime << ',';
    else
        o << "none";
    o << " status=" << r.status << " layout=" << r.layout << " error=" << r.error << " profiles=" << r.profiles
      << " output=" << (!r.output ? "none" : digests ? digest_text(*r.output) : "some")
      << " findings=" << (digests ? digest_text(r.findings) : "")
      << " n=" << r.n_findings << " concerns=";
    for (std::size_t i = 0; i < r.concerns.size(); ++i)
        o << r.concerns[i].first << '/' << r.concerns[i].second << '*' << r.concern_counts[i] << ',';
    o << " losses=";
    for (const auto &l : r.loss_list) o << l.concern << '/' << l.group << '/' << l.key << '/' << l.size << ',';
    o << " counts=";
    for (std::uint32_t c : r.counts) o << c << ',';
    o << " words=";
    for (const std::string &w : r.words) o << w << '|';
    o << " text=" << (r.output_text ? *r.output_text : "none");
    return o.str();
}

// Both readers' verdicts on one text, said in one string each.
struct Verdicts {
    std::string old_one, new_one;
    bool old_took = false, new_took = false;
};

// How deep the text's arrays and objects nest.
std::size_t depth_of(const std::string &text)
{
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (in_string) {
            if (text[i] == '\\') ++i;
            else if (text[i] == '"') in_string = false;
        } else if (text[i] == '"') {
            in_string = true;
        } else if (text[i] == '[' || text[i] == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((text[i] == ']' || text[i] == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Nesting the new reader refuses, whatever the text: deeper than
// simdjson's limit; json-glib, which recurses, overflows its stack far
// deeper.
constexpr std::size_t too_deep = 1025;
const std::string too_deep_refusal =
    "refused: not JSON: The JSON document was too deep (too many nested objects and arrays)";

Verdicts read_both(const std::string &text, bool by_path)
{
    Options options;
    options.key_is_path = by_path;
    const Keep keep{true, true};
    Verdicts v;
    std::string old_error, new_error, old_whole, new_whole;
    const bool deep = depth_of(text) >= too_deep;
    const std::optional<DumpResult> a =
        deep ? std::nullopt : glib_result_from_line(options, text, &old_error, keep, &old_whole);
    if (deep) old_error = "(not read: too deep for json-glib)";
    const std::optional<DumpResult> b = result_from_line(options, text, &new_error, keep, &new_whole);
    // Without digests, as a merge reads lines, all else is the same.
    std::string error, whole;
    const std::optional<DumpResult> c = result_from_line(options, text, &error, Keep{true, true, false}, &whole);
    EXPECT_EQ(c ? describe(*c, false) + whole : error, b ? describe(*b, false) + new_whole : new_error);
    v.old_took = a.has_value();
    v.new_took = b.has_value();
    v.old_one = a ? describe(*a) + "\nwhole=" + old_whole : "refused: " + old_error;
    v.new_one = b ? describe(*b) + "\nwhole=" + new_whole : "refused: " + new_error;
    return v;
}

// Whether the two verdicts agree, or differ only where the new reader
// refuses a text that is not JSON and json-glib took.
bool agree(const std::string &text, const Verdicts &v)
{
    if (depth_of(text) >= too_deep) return v.new_one == too_deep_refusal;
    if (v.old_one == v.new_one) return true;
    return !v.new_took && v.new_one.rfind("refused: not JSON: ", 0) == 0 &&
           (!strict_json_text(text) || half_surrogate(text)) && glib_parses(text);
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> arguments;

// The end of the JSON value that starts at i (a string, an object or an
// array with what it holds, or a bare word or number).
std::size_t value_end(const std::string &s, std::size_t i)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t j = i; j < s.size(); ++j) {
        const char c = s[j];
        if (in_string) {
            if (c == '\\')
                ++j;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return j + 1;
            }
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return j;
            if (--depth == 0) return j + 1;
        } else if (c == ',' && depth == 0)
            return j;
    }
    return s.size();
}

// Where each member's name starts: the offsets of '"name":'.
std::vector<std::size_t> member_names(const std::string &s)
{
    std::vector<std::size_t> at;
    bool in_string = false;
    std::size_t start = 0;
    for (std::size_t j = 0; j < s.size(); ++j) {
        const char c = s[j];
        if (in_string) {
            if (c == '\\')
                ++j;
            else if (c == '"') {
                in_string = false;
                if (j + 1 < s.size() && s[j + 1] == ':') at.push_back(start);
            }
        } else if (c == '"') {
            in_string = true;
            start = j;
        }
    }
    return at;
}

const char *const values[] = {"0", "1", "2", "-1", "-0", "-0.0", "0.0", "1.0", "2.0", "1e3", "2e0", "1E3",
                              "9007199254740991", "9007199254740992", "-9007199254740991", "-9007199254740992",
                              "9223372036854775807", "9223372036854775808", "18446744073709551616", "1e400",
                              "1e-400", "4.9e-324", "01", "0x10", ".5", "1.", "+1", "true", "false", "null",
                              "nul", "\"\"", "\"x\"", "\"migrates\"", "\"does-not-load\"", "\"1/2\"", "\"0/2\"",
                              "\"2/2\"", "{}", "[]", "[null]", "[[1,2]]", "[[-1,2]]", "[[1,2,3]]", "{\"hex\":\"\"}",
                              "{\"hex\":\"41\"}", "{\"hex\":\"4\"}", "{\"hex\":\"4A\"}", "{\"hex\":\"ff\"}",
                              "{\"hex\":\"41\",\"x\":1}", "{\"hex\":41}", "\"\\u0000\"", "\"a\\u0000b\"",
                              "\"\\ud800\"", "\"\\ud800x\"", "\"\\udc00\"", "\"\\ud83d\\ude00\"", "\"\\u00e9\"",
                              "\"\\x41\"", "\"a\tb\"", "\"\x1f\"", "\"\\u001f\"", "\"\x7f\"", "\"\xff\"",
                              "\"\xed\xa0\x80\"", "\"\xef\xbf\xbe\"", "'x'", "{\"name\":\"morvane\"}",
                              "{\"message\":\"m\",\"line\":1,\"column\":2}", "{\"message\":\"m\",\"line\":1.0}"};

const char *const insertions[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", "0", "-", ".", "e", " ", "\t",
                                  "\n", "", "\x1f", "\x7f", "\xff", "\xc3", "\xed",
                                  "\\u0041", "\\u0000", "\\ud800", "\\/", "/*c*/", "//", "'", "\xef\xbb\xbf"};

// One mutation of a line, chosen by the generator.
std::string mutate(const std::string &line, std::mt19937_64 &rng)
{
    auto pick = [&rng](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
    std::string s = line;
    const std::vector<std::size_t> names = member_names(s);
    switch (pick(12)) {
    case 0: return s.substr(0, pick(s.size()));
    case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        return s;
    case 2: {
        const std::size_t k = pick(std::size(insertions));
        const std::string what = k == 15 ? std::string(1, '\0') : std::string(insertions[k]);
        return s.insert(pick(s.size() + 1), what);
    }
    case 3: {
        const std::size_t at = pick(s.size());
        return s.erase(at, 1 + pick(8));
    }
    case 4:
    case 5: {  // a member's value replaced
        if (names.empty()) return s;
        const std::size_t name = names[pick(names.size())];
        const std::size_t start = s.find("\":", name + 1) + 2;
        const std::size_t end = value_end(s, start);
        return s.replace(start, end - start, values[pick(std::size(values))]);
    }
    case 6: {  // a member renamed, so missing, or named as another
        if (names.empty()) return s;
        const std::size_t name = names[pick(names.size())];
        const std::size_t close = s.find('"', name + 1);
        if (pick(2)) return s.insert(close, "x");
        const std::size_t other = names[pick(names.size())];
        const std::string other_name = s.substr(other, s.find('"', other + 1) - other + 1);
        return s.replace(name, close - name + 1, other_name);
    }
    case 7: {  // a member given twice, or another copy of it in its object
        if (names.empty()) return s;
        const std::size_t name = names[pick(names.size())];
        const std::size_t end = value_end(s, s.find("\":", name + 1) + 2);
        std::string member = s.substr(name, end - name);
        if (pick(2)) {  // the name written with an escape: the same name
            const std::size_t letter = member.find_first_of("abcdefghijklmnopqrstuvwxyz");
            if (letter != std::string::npos && letter < member.find("\":")) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", member[letter]);
                member.replace(letter, 1, u);
            }
        }
        return s.insert(end, "," + member);
    }
    case 8: {  // a member taken out
        if (names.empty()) return s;
        const std::size_t name = names[pick(names.size())];
        std::size_t end = value_end(s, s.find("\":", name + 1) + 2);
        if (end < s.size() && s[end] == ',') return s.erase(name, end + 1 - name);
        if (name > 0 && s[name - 1] == ',') return s.erase(name - 1, end - name + 1);
        return s.erase(name, end - name);
    }
    case 9: {  // a character of a text written as an escape, or a byte of it changed
        const std::size_t at = s.find_first_of("abcdefghijklmnopqrstuvwxyz", pick(s.size()));
        if (at == std::string::npos) return s;
        const char *const forms[] = {"\\u%04x", "\\u%04X", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\t", "\x1f",
                                     "\\u0000", "\xc3\xa9", "\xc3", "\xed\xb0\x80", "\\u007f"};
        char u[16];
        std::snprintf(u, sizeof u, forms[pick(std::size(forms))], s[at]);
        return s.replace(at, 1, u);
    }
    case 10: {  // something after the line, or before it
        const char *const after[] = {" ", "\n", "\r\n", "x", "{}", " {}", "[]", "//c", "/*c*/", ",", "}", "\xef\xbb\xbf"};
        const std::string what = after[pick(std::size(after))];
        return pick(3) ? s + what : what + s;
    }
    default: {  // two mutations
        std::string once = mutate(s, rng);
        return mutate(once, rng);
    }
    }
}

std::filesystem::path fixtures()
{
    return std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/golden/lines";
}

// The mismatches found so far, one a file, each a line to read as it is.
TEST(LineReader, Fixtures)
{
    std::size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(fixtures())) {
        if (entry.path().extension() != ".line") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (bool by_path : {false, true}) {
            const Verdicts v = read_both(text, by_path);
            EXPECT_TRUE(agree(text, v)) << entry.path() << "\nold: " << v.old_one << "\nnew: " << v.new_one;
        }
        ++n;
    }
    EXPECT_GT(n, 0u);
}

// A line nested deeper than a reader can follow is refused, at any depth,
// and never overflows the stack (json-glib's did).
TEST(LineReader, DeepLines)
{
    const std::string line = lines_of(arguments.at(0)).at(0);
    const std::size_t hint = line.find("\"hint\":null");
    ASSERT_NE(hint, std::string::npos);
    // simdjson's limit is near 1024, counting the line's object and, for
    // some, the innermost value.
    for (std::size_t depth : {std::size_t(998), too_deep, std::size_t(100000), std::size_t(1000000)})
        for (const char *open : {"[", "{\"a\":"}) {
            std::string nested;
            for (std::size_t i = 0; i < depth; ++i) nested += open;
            nested += "null";
            nested += std::string(depth, *open == '[' ? ']' : '}');
            // Also before a raw tab in a text, which simdjson refuses before
            // it looks at the nesting.
            for (const char *after : {"", ",\"x\":\"a\tb\""}) {
                const std::string text = line.substr(0, hint) + "\"hint\":" + nested + after + line.substr(hint + 11);
                Options options;
                std::string error;
                const bool taken = result_from_line(options, text, &error, Keep{}).has_value();
                if (depth + 1 < too_deep && !*after) {
                    EXPECT_TRUE(taken) << depth << ": " << error;
                    const Verdicts v = read_both(text, false);
                    EXPECT_EQ(v.old_one, v.new_one);
                } else {
                    EXPECT_FALSE(taken) << depth;
                    if (depth + 1 >= too_deep) {
                        EXPECT_EQ("refused: " + error, too_deep_refusal) << depth;
                    }
                }
            }
        }
}

TEST(LineReader, SurveyLinesAndTheirMutations)
{
    ASSERT_FALSE(arguments.empty()) << "give the survey's JSONL files";
    std::vector<std::string> lines;
    for (const std::string &path : arguments)
        for (std::string &line : lines_of(path)) lines.push_back(std::move(line));
    ASSERT_GT(lines.size(), 10u);
    const char *env = std::getenv("LINE_READER_MUTATIONS");
    const std::size_t per_line = env ? std::strtoul(env, nullptr, 10) : 300;
    std::mt19937_64 rng(43);
    std::size_t took = 0, refused = 0, lenient = 0, failures = 0;
    for (const std::string &line : lines) {
        const Verdicts whole = read_both(line, false);
        EXPECT_TRUE(whole.new_took) << line << "\n" << whole.new_one;
        EXPECT_EQ(whole.old_one, whole.new_one) << line;
        for (std::size_t i = 0; i < per_line && failures < 20; ++i) {
            const std::string text = mutate(line, rng);
            const Verdicts v = read_both(text, i % 2);
            if (!agree(text, v)) {
                ++failures;
                const std::string name = "mismatch-" + std::to_string(std::hash<std::string>()(text)) + ".line";
                const std::filesystem::path kept = std::filesystem::path(::testing::TempDir()) / name;
                std::ofstream(kept, std::ios::binary) << text;
                ADD_FAILURE() << "kept in " << kept << "\nold: " << v.old_one.substr(0, 300)
                              << "\nnew: " << v.new_one.substr(0, 300);
            }
            if (v.old_one != v.new_one)
                ++lenient;
            else if (v.new_took)
                ++took;
            else
                ++refused;
        }
    }
    // The mutations reach both verdicts, and the json-glib reader's lenience.
    EXPECT_GT(took, lines.size());
    EXPECT_GT(refused, lines.size());
    std::printf("%zu lines, %zu mutations: %zu taken by both, %zu refused alike, %zu not JSON refused by the "
                "new reader alone\n",
                lines.size(), lines.size() * per_line, took, refused, lenient);
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    return RUN_ALL_TESTS();
}
