// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// line_read_bench FILE.jsonl COUNT ROUNDS: reads COUNT lines (FILE's,
// again and again) through the survey's line reader (simdjson) and through
// the json-glib reader it replaced (tests/glib_line_reader.cpp), as a merge
// reads shards' lines: each with the line as the whole run writes it.
// ROUNDS pairs, alternating which goes first. Prints, in bench/measure's
// form, the median CPU milliseconds of the new reader and of the old and
// the median of the pairs' ratios:
//   NEW_MS 0 0 OLD_MS 0 0 RATIO 0 0
// and on stderr each pair. Exits 1 if the readers disagree on any line.

#include "glib_line_reader.h"
#include "options.h"
#include "result.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

using namespace morvane::survey;

namespace {

double cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

using Reader = std::optional<DumpResult> (*)(const Options &, const std::string &, std::string *, Keep,
                                             std::string *);

// CPU milliseconds to read count lines; false if one is refused.
bool time_reads(Reader read, const std::vector<std::string> &lines, std::size_t count, double *ms)
{
    Options options;
    std::string error, whole;
    std::size_t bytes = 0;
    const double start = cpu_ms();
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<DumpResult> r = read(options, lines[i % lines.size()], &error, Keep{}, &whole);
        if (!r) {
            std::fprintf(stderr, "line_read_bench: a line refused: %s\n", error.c_str());
            return false;
        }
        bytes += whole.size() + r->n_findings;
    }
    *ms = cpu_ms() - start;
    // Kept, so that no read is left out.
    if (bytes == 0) std::fprintf(stderr, "line_read_bench: nothing read\n");
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE.jsonl COUNT ROUNDS\n", argv[0]);
        return 2;
    }
    std::vector<std::string> lines;
    std::ifstream in(argv[1], std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    const std::size_t count = std::strtoul(argv[2], nullptr, 10);
    const int rounds = std::atoi(argv[3]);
    if (lines.empty() || count == 0 || rounds < 1) {
        std::fprintf(stderr, "line_read_bench: no lines to read\n");
        return 2;
    }
    // Both readers give each line the same result and the same whole line.
    Options options;
    for (const std::string &line : lines) {
        std::string e1, e2, w1, w2;
        const auto a = result_from_line(options, line, &e1, Keep{true, true}, &w1);
        const auto b = glib_result_from_line(options, line, &e2, Keep{true, true}, &w2);
        if (!a || !b || w1 != w2 || a->findings != b->findings || a->output != b->output || a->words != b->words) {
            std::fprintf(stderr, "line_read_bench: the readers disagree on a line: %s | %s\n", e1.c_str(), e2.c_str());
            return 1;
        }
    }
    std::vector<double> news, olds, ratios;
    for (int round = 0; round < rounds; ++round) {
        double new_ms = 0, old_ms = 0;
        const bool ok = round % 2 ? time_reads(glib_result_from_line, lines, count, &old_ms) &&
                                        time_reads(result_from_line, lines, count, &new_ms)
                                  : time_reads(result_from_line, lines, count, &new_ms) &&
                                        time_reads(glib_result_from_line, lines, count, &old_ms);
        if (!ok) return 1;
        std::fprintf(stderr, "pair %d: simdjson %.1f ms, json-glib %.1f ms, %.3f\n", round + 1, new_ms, old_ms,
                     new_ms / old_ms);
        news.push_back(new_ms);
        olds.push_back(old_ms);
        ratios.push_back(new_ms / old_ms);
    }
    std::printf("%.1f 0 0 %.1f 0 0 %.4f 0 0\n", median(news), median(olds), median(ratios));
    return 0;
}
