// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's page: one self-contained file that loads nothing from the
// network. The verdict, the run, the totals and the finding groups are
// written here; the device table is the script's, from every dump's result
// embedded once, compactly.

#include "survey.h"

#include "glib_ptr.h"

#include <gio/gio.h>

#include <algorithm>
#include <sstream>

extern "C" const char morvane_page_css[];
extern "C" const char morvane_page_js[];

namespace morvane::survey {

using namespace report;

namespace {

// Valid UTF-8 for the page: each byte that is not becomes U+FFFD. The
// --csv and --jsonl files keep such names exact.
std::string shown_text(const std::string &text)
{
    std::string valid;
    const char *p = text.data(), *end = text.data() + text.size();
    while (p < end) {
        const char *valid_end = nullptr;
        g_utf8_validate(p, end - p, &valid_end);
        valid.append(p, static_cast<std::size_t>(valid_end - p));
        p = valid_end;
        if (p < end) {
            valid += "\uFFFD";
            ++p;
        }
    }
    return valid;
}

std::string html_escape(const std::string &text)
{
    std::string out;
    for (const char c : shown_text(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                out += "\uFFFD";
            else
                out += c;
        }
    }
    return out;
}

// A JSON string of the text, made valid UTF-8 first.
void json_string(std::string *out, const std::string &text)
{
    *out += '"';
    for (const char c : shown_text(text)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            *out += escape;
        } else {
            *out += c;
        }
    }
    *out += '"';
}

// Every dump's result by columns, which gzip packs far tighter than rows:
// names and numbers that repeat down a column. Written as text directly: a
// JSON tree of a million dumps would cost a hundred bytes a value.
std::string page_data(const std::vector<DumpResult> &results,
                      const std::map<std::pair<std::string, std::string>, std::size_t> &group_index,
                      const Comparison *comparison)
{
    std::string out;
    // A JSON array: each item written by each.
    auto list = [&out](const auto &items, const auto &each) {
        out += '[';
        bool first = true;
        for (const auto &item : items) {
            if (!first) out += ',';
            first = false;
            each(item);
        }
        out += ']';
    };
    auto text = [&out](const auto &t) { json_string(&out, t); };
    auto number = [&out](std::size_t n) { out += std::to_string(n); };
    std::vector<std::string> levels, kinds;
    for (const Level l : {Level::none, Level::info, Level::warning, Level::loss}) levels.push_back(level_name(l));
    for (std::size_t k = 0; k < kind_count; ++k) kinds.push_back(kind_name(static_cast<Kind>(k)));
    out += "{\"statuses\":";
    list(statuses, text);
    out += ",\"levels\":";
    list(levels, text);
    out += ",\"kinds\":";
    list(kinds, text);
    out += ",\"rows\":{";
    bool first_column = true;
    auto column = [&](const char *name, const auto &each) {
        if (!first_column) out += ',';
        first_column = false;
        out += '"';
        out += name;
        out += "\":";
        list(results, each);
    };
    column("key", [&](const DumpResult &r) { text(r.key); });
    column("dump", [&](const DumpResult &r) { text(r.dump); });
    column("status", [&](const DumpResult &r) {
        number(static_cast<std::size_t>(std::find(std::begin(statuses), std::end(statuses), r.status) - std::begin(statuses)));
    });
    column("layout", [&](const DumpResult &r) { text(r.layout); });
    column("level", [&](const DumpResult &r) { number(static_cast<std::size_t>(r.level())); });
    column("losses", [&](const DumpResult &r) { number(r.losses()); });
    column("warnings", [&](const DumpResult &r) { number(r.warnings()); });
    column("kinds", [&](const DumpResult &r) {
        std::size_t mask = 0;
        for (std::size_t k = 0; k < kind_count; ++k)
            if (r.counts[k]) mask |= std::size_t(1) << k;
        number(mask);
    });
    column("groups", [&](const DumpResult &r) { list(r.concerns, [&](const auto &c) { number(group_index.at(c)); }); });
    column("error", [&](const DumpResult &r) { text(r.error); });
    column("words", [&](const DumpResult &r) { list(r.words, text); });
    out += '}';
    if (comparison) {
        out += ",\"changes\":{\"changed\":";
        list(comparison->changed, [&](const ChangedDump &d) {
            out += "{\"key\":";
            text(d.key);
            out += ",\"before\":";
            text(d.status_before);
            out += ",\"after\":";
            text(d.status_after);
            for (auto [name, findings] : {std::pair{"added", &d.added}, std::pair{"gone", &d.gone}}) {
                out += ",\"";
                out += name;
                out += "\":";
                list(*findings, [&](const auto &f) {
                    out += '[';
                    text(f.first);
                    out += ',';
                    text(f.second);
                    out += ']';
                });
            }
            for (auto [name, output] : {std::pair{"out_before", &d.text_before}, std::pair{"out_after", &d.text_after}}) {
                out += ",\"";
                out += name;
                out += "\":";
                if (*output)
                    text(**output);
                else
                    out += "null";
            }
            out += '}';
        });
        out += '}';
    }
    return out + '}';
}

// gzip, then base64: what the page's DecompressionStream unpacks.
std::string packed(const std::string &text)
{
    GZlibCompressor *compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9);
    std::string out;
    std::vector<char> buffer(1 << 16);
    const char *in = text.data();
    gsize left = text.size();
    for (;;) {
        gsize read = 0, written = 0;
        const GConverterResult r =
            g_converter_convert(G_CONVERTER(compressor), in, left, buffer.data(), buffer.size(),
                                G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
        out.append(buffer.data(), written);
        in += read;
        left -= read;
        if (r == G_CONVERTER_FINISHED || r == G_CONVERTER_ERROR) break;
    }
    g_object_unref(compressor);
    const GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar *>(out.data()), out.size()));
    return base64.get();
}

// At most ten bins of one width that cover the lowest to the highest and no
// more, each with its label and count.
std::vector<std::pair<std::string, std::size_t>> histogram(const std::map<gint64, std::size_t> &counts)
{
    std::vector<std::pair<std::string, std::size_t>> bins;
    if (counts.empty()) return bins;
    const gint64 lo = counts.begin()->first, hi = counts.rbegin()->first;
    const gint64 span = hi - lo + 1;
    const gint64 step = (span + 9) / 10;
    const gint64 n_bins = (span + step - 1) / step;
    std::vector<std::size_t> in_bin(static_cast<std::size_t>(n_bins));
    for (const auto &[value, n] : counts) in_bin[static_cast<std::size_t>((value - lo) / step)] += n;
    for (gint64 b = 0; b < n_bins; ++b) {
        const gint64 from = lo + b * step, to = std::min(hi, from + step - 1);
        bins.push_back({from == to ? std::to_string(from) : std::to_string(from) + "\u2013" + std::to_string(to),
                        in_bin[static_cast<std::size_t>(b)]});
    }
    return bins;
}

const char *severity_attr(const std::string &kind)
{
    const std::optional<Kind> k = kind_named(kind);
    return k ? severity_name(severity_of(*k)) : "none";
}

}  // namespace

std::string html_page(const Summary &s, const std::vector<DumpResult> &results, const Comparison *comparison,
                      const GateResult *gate, const RunFacts &run)
{
    const auto groups = ordered_groups(s, s.common.size());
    std::map<std::pair<std::string, std::string>, std::size_t> group_index;
    for (std::size_t i = 0; i < groups.size(); ++i) group_index[groups[i].first] = i;

    const char *verdict_level = s.losing.count || s.not_loading.count ? "loss"
                                : s.unreadable.count || (gate && !gate->passes) ? "warning"
                                                                                : "none";
    const std::string verdict_text = html_escape(verdict(s, gate));
    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>"
         << verdict_text << " \u2014 morvane survey</title>\n<style>" << morvane_page_css
         << "</style></head><body>\n";
    page << "<h1>morvane survey</h1>\n<p class=\"verdict\" data-verdict data-severity=\"" << verdict_level << "\">"
         << verdict_text << "</p>\n";
    page << "<p class=\"run\" data-run>morvane " << html_escape(run.tool_version) << ", libquarnparser "
         << html_escape(run.library_version.value_or("of unknown version")) << " (" << html_escape(run.library_path)
         << "), run " << html_escape(run.date) << ", " << plural(s.dumps, "dump", "dumps")
         << (run.merge ? " merged from " + plural(run.inputs, "run", "runs") : "")
         << (run.baseline.empty() ? "" : ", against the baseline " + html_escape(run.baseline)) << "</p>\n";

    if (gate) {
        // Each word of the gate with the dumps that match it, the first by
        // key: the device table finds any of them.
        page << "<ul class=\"gate\" data-gate>";
        for (const auto &[word, f] : gate->words) {
            page << "<li data-gate-word=\"" << html_escape(word) << "\" data-count=\"" << f.count
                 << "\" data-severity=\"" << (f.count ? "loss" : "none") << "\"><b>" << html_escape(word) << "</b> "
                 << plural(f.count, "dump", "dumps");
            for (std::size_t i = 0; i < f.first.size(); ++i)
                page << (i ? ", " : ": ") << "<span data-gate-key>" << html_escape(f.first[i]) << "</span>";
            if (f.count > f.first.size()) page << " and " << f.count - f.first.size() << " more";
            page << "</li>";
        }
        page << "</ul>\n";
    }
    page << "<h2>What the fleet loses</h2>\n<ul class=\"totals\">";
    for (const Total &t : totals) {
        const std::size_t n = s.findings[static_cast<std::size_t>(t.kind)];
        page << "<li data-severity=\"loss\"><b>" << n << "</b>" << (n == 1 ? t.one : t.many) << "</li>";
    }
    page << "<li data-severity=\"loss\"><b>" << s.losing.count << "</b>dumps lose data</li>"
         << "<li data-severity=\"loss\"><b>" << s.not_loading.count << "</b>do not load</li>"
         << "<li data-severity=\"warning\"><b>" << s.unreadable.count << "</b>cannot be read</li>";
    for (const char *status : statuses)
        page << "<li><b>" << count_in(s.by_status, status) << "</b>" << status << "</li>";
    page << "</ul>\n";

    page << "<h2>Findings, the most severe first</h2>\n";
    if (groups.empty()) page << "<p>No dump has a finding.</p>\n";
    page << "<ul class=\"groups\">\n";
    std::size_t most = 1;
    for (const auto &group : groups) most = std::max(most, group.second->dumps);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto &[key, g] = groups[i];
        const std::string name = key.first + (key.second.empty() ? "" : " " + key.second);
        page << "<li role=\"button\" tabindex=\"0\" data-index=\"" << i << "\" data-group=\"" << html_escape(name)
             << "\" data-count=\"" << g->dumps << "\" data-severity=\"" << severity_attr(key.first)
             << "\"><span class=\"what\" title=\"" << html_escape(name) << "\">" << html_escape(key.first)
             << (key.second.empty() ? "" : " <q>" + html_escape(key.second) + "</q>") << "</span><span class=\"n\">"
             << g->dumps << "</span><span class=\"bar\" style=\"width:"
             << std::max(0.5, 100.0 * double(g->dumps) / double(most)) << "%\"></span></li>\n";
    }
    page << "</ul>\n";

    const auto bins = histogram(s.profiles);
    if (!bins.empty()) {
        page << "<h2>Profiles per dump that migrates</h2>\n<ul class=\"groups bins\">\n";
        std::size_t top = 1;
        for (const auto &bin : bins) top = std::max(top, bin.second);
        for (const auto &[label, n] : bins)
            page << "<li><span class=\"what\">" << label << "</span><span class=\"n\">" << n
                 << "</span><span class=\"bar\" style=\"width:" << 100.0 * double(n) / double(top) << "%\"></span></li>\n";
        page << "</ul>\n";
    }

    if (comparison) {
        page << "<h2>Changes since the baseline</h2>\n<p>" << plural(comparison->changed_dumps, "device", "devices")
             << " changed: " << comparison->added.size() << " added, " << comparison->gone.size() << " gone, "
             << comparison->changed.size() << " with another result.</p>\n";
        for (auto [what, list] : {std::pair{"Added", &comparison->added}, std::pair{"Gone", &comparison->gone}}) {
            if (list->empty()) continue;
            page << "<details><summary>" << what << ": " << list->size() << "</summary><pre>";
            for (const std::string &k : *list) page << html_escape(k) << "\n";
            page << "</pre></details>\n";
        }
        page << "<div id=\"changed\"></div>\n";
    }

    page << "<h2>Devices</h2>\n<div class=\"controls\"><input type=\"search\" placeholder=\"Search by key or path\" "
            "aria-label=\"Search by key or path\">"
            "<select data-filter=\"status\" aria-label=\"Status\"><option value=\"\">any status</option></select>"
            "<select data-filter=\"severity\" aria-label=\"Severity\"><option value=\"\">any severity</option></select>"
            "<select data-filter=\"kind\" aria-label=\"Kind\"><option value=\"\">any kind</option></select>"
            "<button id=\"clear\" type=\"button\">Clear</button>"
            "<a download=\"morvane-survey.csv\">Download the CSV of these</a></div>\n"
            "<p><span data-shown>"
         << s.dumps << " dumps</span> <span id=\"group-shown\"></span></p>\n"
         << "<table id=\"devices\"><thead><tr><th data-sort=\"key\">key</th><th class=\"dump\" data-sort=\"dump\">dump</th>"
            "<th class=\"status\" data-sort=\"status\">status</th><th class=\"layout\" data-sort=\"layout\">layout</th>"
            "<th class=\"sev\" data-sort=\"severity\">severity</th><th class=\"num\" data-sort=\"losses\">losses</th>"
            "<th class=\"num warnings\" data-sort=\"warnings\">warn.</th><th class=\"kinds\" data-sort=\"kinds\">kinds</th></tr></thead>"
            "<tbody></tbody></table>\n<button id=\"more\" class=\"more\" type=\"button\" hidden>Show more</button>\n";
    page << "<script type=\"application/octet-stream\" id=\"survey-data\">\n"
         << packed(page_data(results, group_index, comparison)) << "\n</script>\n<script>" << morvane_page_js
         << "</script>\n</body></html>\n";
    return page.str();
}

}  // namespace morvane::survey
