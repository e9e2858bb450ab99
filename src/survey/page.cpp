// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's page: one self-contained file that loads nothing from the
// network. The verdict, the run, the totals and the finding groups are
// written here; the device table is the script's, from every dump's result
// embedded once, compactly.

#include "page.h"

#include "glib_ptr.h"

#include <gio/gio.h>

#include <algorithm>
#include <sstream>
#include <unordered_map>

// Builds one HTML document as a string from a survey's summary, its results and, when given, a
// baseline comparison and a gate result. html_page numbers the lines of the finding groups first,
// then appends section after section to one stream through the small writers above it. The same
// numbers go into page_data, whose JSON is gzipped, base64-encoded and embedded just before the
// script, so the visible lines and the embedded rows have to share one numbering. html_escape for
// markup and json_string for data both go through shown_text, so either way out yields valid
// UTF-8.
extern "C" const char morvane_page_css[];
extern "C" const char morvane_page_js[];

namespace morvane::survey {

using namespace report;

namespace {

// Valid UTF-8 for the page: each byte that is not becomes U+FFFD. The
// --csv and --jsonl files keep such names exact.
std::string shown_text(const std::string &text)
{
    // Works in runs: the longest valid stretch is copied whole, then one bad byte is replaced. The
    // bytes 'a', 0xFF, 'b' give "a", U+FFFD, "b".
    std::string valid;
    const char *p = text.data(), *end = text.data() + text.size();
    while (p < end) {
        const char *valid_end = nullptr;
        // The return value is not needed, since valid_end tells the same: it is end when the rest
        // is valid, else the first bad byte. With an explicit length a NUL byte counts as invalid
        // too, so it is replaced rather than ending the text.
        g_utf8_validate(p, end - p, &valid_end);
        valid.append(p, static_cast<std::size_t>(valid_end - p));
        p = valid_end;
        if (p < end) {
            valid += "\uFFFD";
            // Steps over one byte only, so a cut-off sequence such as 0xE2 0x82 gives two
            // replacement characters. This step also makes each round advance, and so the loop
            // end.
            ++p;
        }
    }
    return valid;
}

// The result fits element text and attributes in double quotes. A single quote passes unchanged,
// so attributes that take this text have to be written with double quotes, as they are below.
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
            // The cast matters where char is signed: the bytes of a multi-byte character would be
            // negative there and be replaced as control characters. Newline and tab are kept.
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
        // Unsigned, so that bytes from 0x80 up are not taken for control characters. They are
        // copied as they are, as JSON may hold raw UTF-8.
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

// A dump's change since the baseline in the page's data: 0 for none.
constexpr std::size_t change_changed = 1, change_new_loss = 2, change_added = 3, change_added_new_loss = 4;

// Every dump's result by columns, which gzip packs far tighter than rows:
// names and numbers that repeat down a column. Written as text directly: a
// JSON tree of a million dumps would cost a hundred bytes a value.
std::string page_data(const std::vector<DumpResult> &results,
                      const std::map<std::pair<std::string, std::string>, std::size_t> &line_index,
                      const Comparison *comparison)
{
    // The text is appended piece by piece through the lambdas below, which all write to this one
    // string. The order of the calls is therefore the order of the JSON, and each comma and brace
    // is written by hand.
    std::string out;
    // A JSON array: each item written by each.
    auto list = [&out](const auto &items, const auto &each) {
        out += '[';
        // The comma goes before each item but the first, so an empty sequence gives "[]" and no
        // comma trails.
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
    // The level column writes the numeric value of the enum, so the names must stand here in the
    // order of those values for a number to pick its name.
    for (const Level l : {Level::none, Level::info, Level::warning, Level::loss}) levels.push_back(level_name(l));
    // A kind's position here is also its bit in the kinds column.
    for (std::size_t k = 0; k < kind_count; ++k) kinds.push_back(kind_name(static_cast<Kind>(k)));
    out += "{\"statuses\":";
    list(statuses, text);
    out += ",\"levels\":";
    list(levels, text);
    out += ",\"kinds\":";
    list(kinds, text);
    out += ",\"rows\":{";
    // Shared by all calls of column, including the change column that is written only with a
    // comparison, so the commas come out right either way.
    bool first_column = true;
    auto column = [&](const char *name, const auto &each) {
        if (!first_column) out += ',';
        first_column = false;
        out += '"';
        out += name;
        out += "\":";
        // Each column walks results from start to end, so entry i of every column belongs to the
        // same dump. The notes further down rely on the same row numbers.
        list(results, each);
    };
    column("key", [&](const DumpResult &r) { text(r.key); });
    column("dump", [&](const DumpResult &r) { text(r.dump); });
    column("status", [&](const DumpResult &r) {
        // The position in statuses, the list written at the head of the data, stands for the
        // status text. A status missing from that list would give the list's length, one past its
        // last entry.
        number(static_cast<std::size_t>(std::find(std::begin(statuses), std::end(statuses), r.status) - std::begin(statuses)));
    });
    column("layout", [&](const DumpResult &r) { text(r.layout); });
    column("level", [&](const DumpResult &r) { number(static_cast<std::size_t>(r.level())); });
    column("losses", [&](const DumpResult &r) { number(r.losses()); });
    column("warnings", [&](const DumpResult &r) { number(r.warnings()); });
    column("kinds", [&](const DumpResult &r) {
        // One bit for each kind with at least one finding: findings of kinds 0 and 3 give 1 + 8 =
        // 9. The kinds have to fit the bits of a size_t.
        std::size_t mask = 0;
        for (std::size_t k = 0; k < kind_count; ++k)
            if (r.counts[k]) mask |= std::size_t(1) << k;
        number(mask);
    });
    // The group lines a dump is in, each once: the concerns of a line all
    // hit the same dumps.
    column("lines", [&](const DumpResult &r) {
        std::vector<std::size_t> lines;
        // at() throws for a concern without a line, so line_index must be built from a summary
        // that covers these same results.
        for (const auto &c : r.concerns) lines.push_back(line_index.at(c));
        std::sort(lines.begin(), lines.end());
        // unique drops only equal neighbours, which is why the sort comes first: 4, 1, 4 becomes
        // 1, 4.
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        list(lines, number);
    });
    column("error", [&](const DumpResult &r) { text(r.error); });
    column("words", [&](const DumpResult &r) { list(r.words, text); });
    if (comparison) {
        // Each dump's change since the baseline, as the filter takes it.
        std::unordered_map<std::string, std::size_t> change;
        // Filled by key, not by row, because the comparison lists only some of the dumps. Rows
        // whose key is absent get 0 below.
        for (const ChangedDump &d : comparison->changed)
            change[d.key] = d.new_loss ? change_new_loss : change_changed;
        // Runs after the changed dumps, so a key in both lists would end up with its added code.
        // The code for an added device with a new loss is separate, as such a row is both at once.
        for (const Device &d : comparison->added) change[d.key] = d.new_loss ? change_added_new_loss : change_added;
        column("change", [&](const DumpResult &r) {
            const auto it = change.find(r.key);
            number(it == change.end() ? 0 : it->second);
        });
    }
    out += '}';
    // Why a dump with nothing to migrate has nothing, which no error says:
    // by row, for the few that have one.
    out += ",\"notes\":{";
    bool first_note = true;
    // The row number is the key of the note, so this loop must go over results in the same order
    // as the columns.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const DumpResult &r = results[i];
        // A dump with an error has its text in the error column already, and one that migrates
        // needs no reason.
        if (!r.error.empty() || r.status == "migrates") continue;
        // Comma and opening quote are written together, and number and the closing quote follow:
        // row 3 gives "3": and then its reason.
        out += first_note ? "\"" : ",\"";
        first_note = false;
        number(i);
        out += "\":";
        text(reason_of(r));
    }
    out += '}';
    if (comparison) {
        out += ",\"changes\":{\"changed\":";
        list(comparison->changed, [&](const ChangedDump &d) {
            out += "{\"key\":";
            text(d.key);
            out += ",\"sort\":";
            text(std::string(d.new_loss ? "new-loss" : "changed"));
            out += ",\"words\":";
            text(d.words);
            out += ",\"before\":";
            text(d.status_before);
            out += ",\"after\":";
            text(d.status_after);
            // Pointers in the pairs let both lists share one loop without copying them. Each
            // finding is written as an array of its two strings.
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
            // null marks an output that is absent, which stays distinct from one that is present
            // but empty and is written as "".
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
    // Closes the outermost object, opened before statuses.
    return out + '}';
}

// gzip, then base64: what the page's DecompressionStream unpacks.
std::string packed(const std::string &text)
{
    // Besides saving space, the encoding keeps the embedded data inert in the page: base64 has no
    // '<', so no text from a dump can close the script element around it.
    GZlibCompressor *compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9);
    std::string out;
    std::vector<char> buffer(1 << 16);
    const char *in = text.data();
    gsize left = text.size();
    // All remaining input is offered each round, marked as the last there is. A round may stop
    // because the 64 KiB buffer is full, so the input taken and the output made are both counted
    // and the converter is called again until it reports the end.
    for (;;) {
        gsize read = 0, written = 0;
        const GConverterResult r =
            g_converter_convert(G_CONVERTER(compressor), in, left, buffer.data(), buffer.size(),
                                G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
        // Only the bytes written this round count; the rest of the buffer may still hold output of
        // an earlier round.
        out.append(buffer.data(), written);
        in += read;
        left -= read;
        if (r == G_CONVERTER_FINISHED || r == G_CONVERTER_ERROR) break;
    }
    g_object_unref(compressor);
    // The encoder returns a newly allocated C string, which base64 holds until the return has
    // copied it into a std::string.
    const GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar *>(out.data()), out.size()));
    return base64.get();
}

// At most ten bins of one width that cover the lowest to the highest and no
// more, each with its label and count.
std::vector<std::pair<std::string, std::size_t>> histogram(const std::map<gint64, std::size_t> &counts)
{
    std::vector<std::pair<std::string, std::size_t>> bins;
    // The lowest and highest value below need at least one entry. The caller also takes an empty
    // result to mean that there is no chart to draw.
    if (counts.empty()) return bins;
    const gint64 lo = counts.begin()->first, hi = counts.rbegin()->first;
    // Both ends count, so the span is at least 1 and so is the step.
    const gint64 span = hi - lo + 1;
    // Both divisions round up. Values 1 to 23 have a span of 23, a step of 3 and 8 bins. A span of
    // 10 or less has a step of 1, and so a bin for each value.
    const gint64 step = (span + 9) / 10;
    const gint64 n_bins = (span + step - 1) / step;
    std::vector<std::size_t> in_bin(static_cast<std::size_t>(n_bins));
    // The offset from lo picks the bin: with lo 1 and step 3, the value 23 goes to 22 / 3 = 7, the
    // last of the 8 bins. Bins that get nothing stay at 0 and are still listed.
    for (const auto &[value, n] : counts) in_bin[static_cast<std::size_t>((value - lo) / step)] += n;
    for (gint64 b = 0; b < n_bins; ++b) {
        // The last bin is cut at hi, so in the same example it reads 22 to 23 and not 22 to 24. A
        // bin of one value is labelled with that number alone.
        const gint64 from = lo + b * step, to = std::min(hi, from + step - 1);
        bins.push_back({from == to ? std::to_string(from) : std::to_string(from) + "\u2013" + std::to_string(to),
                        in_bin[static_cast<std::size_t>(b)]});
    }
    return bins;
}

// An open section of the page, the first two of the decision, or one that
// stays folded to its heading and gist until opened.
void begin_section(std::ostringstream &page, const char *id, const std::string &title, const std::string &gist,
                   bool open)
{
    // Leaves the details element open: the caller writes the body and then the closing tag. Title
    // and gist go in as they are, so a caller has to pass text that needs no escaping.
    page << "<details class=\"section\" id=\"" << id << "\" data-section=\"" << id << "\"" << (open ? " open" : "")
         << "><summary><h2>" << title << "</h2>";
    if (!gist.empty()) page << " <span class=\"gist\">" << gist << "</span>";
    page << "</summary>\n";
}

// The dumps a list names: each key, with its reason when it has one.
void failing_list(std::ostringstream &page, const char *what, const char *filter, const Failing &f)
{
    // Writes nothing for an empty list, so callers need not test the count.
    if (!f.count) return;
    // Keys alone run on in a line; keys with reasons take one each.
    const bool reasons = std::any_of(f.first.begin(), f.first.end(), [](const auto &n) { return !n.second.empty(); });
    page << "<div class=\"failing\" data-failing=\"" << filter << "\"><h3>" << plural(f.count, "dump", "dumps") << " "
         << what << "</h3><ul" << (reasons ? "" : " class=\"inline\"") << ">";
    for (const auto &[key, reason] : f.first) {
        page << "<li><a href=\"#devices\" data-find=\"" << html_escape(key) << "\">" << html_escape(key) << "</a>";
        if (!reason.empty()) page << ": <span class=\"reason\">" << html_escape(reason) << "</span>";
        page << "</li>";
    }
    // count is the full number and first only the dumps kept by name: 25 dumps with 20 of them
    // named end in "and 5 more".
    if (f.count > f.first.size()) page << "<li class=\"rest\">and " << f.count - f.first.size() << " more</li>";
    page << "</ul></div>\n";
}

// The devices that newly lose, each with what it loses in words, the
// first by key; the device table's filter holds them all.
void new_losses_list(std::ostringstream &page, const Comparison &c)
{
    // The map is ordered by key, which gives the list its order.
    const std::map<std::string, std::string> lost = new_losses(c);
    if (lost.empty()) return;
    page << "<div class=\"failing\" data-new-losses=\"" << lost.size() << "\"><h3>"
         << plural(lost.size(), "device newly loses", "devices newly lose") << " since the baseline</h3><ul>";
    std::size_t named = 0;
    for (const auto &[key, words] : lost) {
        // Compares before it increments, so exactly failing_named entries are written before the
        // loop stops. The heading still counts all of them.
        if (named++ == failing_named) break;
        page << "<li data-new-loss-key=\"" << html_escape(key) << "\"><a href=\"#devices\" data-find=\"" << html_escape(key)
             << "\">" << html_escape(key) << "</a>: " << html_escape(words) << "</li>";
    }
    if (lost.size() > failing_named)
        page << "<li class=\"rest\"><a href=\"#devices\" data-since=\"new-loss\">and " << lost.size() - failing_named
             << " more</a></li>";
    page << "</ul></div>\n";
}

// Devices added or gone, each with its status and severity (the last it
// had, for one gone), and what one added newly loses.
void devices_list(std::ostringstream &page, const char *what, const std::vector<Device> &devices)
{
    if (devices.empty()) return;
    page << "<h3>" << plural(devices.size(), "device", "devices") << " " << what << "</h3>\n<ul class=\"devices\">";
    for (const Device &d : devices) {
        const char *level = level_name(d.level);
        // The change attribute says new-loss in place of added or gone when the device newly
        // loses. The first letter of what tells the two lists apart, so "was" depends on the
        // caller passing exactly "gone".
        page << "<li data-change-key=\"" << html_escape(d.key) << "\" data-change=\"" << (d.new_loss ? "new-loss" : what)
             << "\" data-severity=\"" << level << "\">" << html_escape(d.key) << ": " << (*what == 'g' ? "was " : "")
             << d.status << ", " << level;
        if (d.new_loss) page << " \u2014 " << html_escape(d.lost);
        page << "</li>";
    }
    page << "</ul>\n";
}

// One line of a kind's groups: its concerns, which hit the same dumps, and
// their count; a click filters the table to them.
void group_line(std::ostringstream &page, const KindGroups &kg, const GroupLine &l, std::size_t index, std::size_t most)
{
    const std::string kind = kind_name(kg.kind);
    // index is the number that the page data's lines column uses for this line, so it has to count
    // on across kinds and not restart for each.
    page << "<li role=\"button\" tabindex=\"0\" data-index=\"" << index << "\" data-count=\"" << l.group->dumps
         << "\" data-concerns=\"" << l.concerns.size() << "\"><span class=\"what\">";
    if (l.concerns.size() > 1)
        page << "<span class=\"fold\">" << fold_text(kg, l) << ":</span> ";
    for (std::size_t c = 0; c < l.concerns.size(); ++c) {
        const std::string &concern = *l.concerns[c];
        // The group name is the kind, a space and the concern, or the kind alone when the concern
        // is empty, in which case the kind is shown as the text too.
        page << (c ? ", " : "") << "<q data-group=\"" << html_escape(kind + (concern.empty() ? "" : " " + concern))
             << "\" data-count=\"" << l.group->dumps << "\">" << html_escape(concern.empty() ? kind : concern) << "</q>";
    }
    // The bar is a share of the largest line of the kind, with a floor that keeps a small one
    // visible: 3 dumps of 1200 would be 0.25%, and get 0.5%. most must not be 0.
    page << "</span><span class=\"n\">" << l.group->dumps << "</span><span class=\"bar\" style=\"width:"
         << std::max(0.5, 100.0 * double(l.group->dumps) / double(most)) << "%\"></span></li>\n";
}

}  // namespace

std::string html_page(const Summary &s, const std::vector<DumpResult> &results, const Comparison *comparison,
                      const GateResult *gate, const RunFacts &run)
{
    // Both the numbering just below and the markup further down walk this one list, which is what
    // keeps their line numbers equal.
    const std::vector<KindGroups> kinds = folded_groups(s);
    // Each line of groups by its position on the page; the device rows
    // name the lines they are in.
    std::map<std::pair<std::string, std::string>, std::size_t> line_index;
    std::size_t n_lines = 0;
    for (const KindGroups &kg : kinds)
        for (const GroupLine &l : kg.lines) {
            // All concerns of a line get the same number, so a dump that has several of them names
            // the line once after duplicates are dropped.
            for (const std::string *concern : l.concerns) line_index[{kind_name(kg.kind), *concern}] = n_lines;
            ++n_lines;
        }

    // Data loss or a dump that does not load outranks the rest. A gate that fails without either
    // of these gives only a warning here, though its own line further down is marked as a loss.
    const char *verdict_level = s.losing.count || s.not_loading.count ? "loss"
                                : s.unreadable.count || (gate && !gate->passes) ? "warning"
                                                                                : "none";
    // Escaped once here, as it is used in both the title and the heading.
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

    // What fails, the dumps that decide the release first.
    const bool any_failing = s.losing.count || s.not_loading.count || s.unreadable.count;
    // This section is written with or without a gate or a baseline; the blocks inside test each
    // pointer, which may be null.
    begin_section(page, "failing", gate ? "What fails the gate" : "What fails", "", true);
    if (comparison) new_losses_list(page, *comparison);
    if (gate) {
        // Each word of the gate with the dumps that match it, the first by
        // key, each of which opens its row.
        page << "<p class=\"gate-result\" data-severity=\"" << (gate->passes ? "none" : "loss") << "\">gate --fail-on="
             << html_escape(gate->list) << " " << (gate->passes ? "passes" : "fails") << " ("
             << plural(gate->dumps_matching, "dump", "dumps") << " matching)</p>\n<ul class=\"gate\" data-gate>";
        for (const auto &[word, f] : gate->words) {
            page << "<li data-gate-word=\"" << html_escape(word) << "\" data-count=\"" << f.count
                 << "\" data-severity=\"" << (f.count ? "loss" : "none") << "\"><b>" << html_escape(word) << "</b> "
                 << plural(f.count, "dump", "dumps");
            // The separator comes first: a colon before the first key, commas before the others,
            // and nothing after the count when no dump matches the word.
            for (std::size_t i = 0; i < f.first.size(); ++i) {
                const std::string key = html_escape(f.first[i].first);
                page << (i ? ", " : ": ") << "<span data-gate-key><a href=\"#devices\" data-find=\"" << key << "\">"
                     << key << "</a></span>";
            }
            if (f.count > f.first.size()) page << " and " << f.count - f.first.size() << " more";
            page << "</li>";
        }
        page << "</ul>\n";
    }
    // The sentence makes all three claims at once, so a single nonzero count holds it back, and so
    // does a new loss in the comparison.
    if (!any_failing && !(comparison && comparison->new_loss_dumps))
        page << "<p>No dump loses data, and every dump loads and can be read.</p>\n";
    failing_list(page, "lose data", "loss", s.losing);
    failing_list(page, "do not load", "does-not-load", s.not_loading);
    failing_list(page, "cannot be read", "prior-error", s.unreadable);
    page << "</details>\n";

    if (comparison) {
        const Comparison &c = *comparison;
        // The gist carries the counts, so the section tells the extent of the change while it is
        // still folded.
        begin_section(page, "changes", "Changes since the baseline",
                      plural(c.changed_dumps, "device", "devices") + " changed: " + std::to_string(c.new_loss_dumps) +
                          " with a new loss, " + std::to_string(c.changed.size()) + " with another result, " +
                          std::to_string(c.added.size()) + " added, " + std::to_string(c.gone.size()) + " gone",
                      false);
        devices_list(page, "added", c.added);
        devices_list(page, "gone", c.gone);
        if (!c.changed.empty()) page << "<h3>" << plural(c.changed.size(), "device", "devices") << " with another result</h3>\n";
        // Left empty here: the changed dumps, with their findings and outputs, are in the page
        // data under changes.
        page << "<div id=\"changed\"></div>\n</details>\n";
    }

    begin_section(page, "devices", "Devices", plural(s.dumps, "dump", "dumps") + " to search, filter and download", false);
    // The status, severity and kind selects get only their "any" option here, as their names are
    // in the page data. The change filter's options are fixed and written only with a baseline, as
    // is the matching table column.
    page << "<div class=\"controls\"><input type=\"search\" placeholder=\"Search by key or path\" "
            "aria-label=\"Search by key or path\">"
            "<select data-filter=\"status\" aria-label=\"Status\"><option value=\"\">any status</option></select>"
            "<select data-filter=\"severity\" aria-label=\"Severity\"><option value=\"\">any severity</option></select>"
            "<select data-filter=\"kind\" aria-label=\"Kind\"><option value=\"\">any kind</option></select>"
         << (comparison ? "<select data-filter=\"change\" aria-label=\"Since the baseline\"><option value=\"\">since "
                          "the baseline</option><option value=\"new-loss\">new loss</option><option value=\"changed\">"
                          "changed</option><option value=\"added\">added</option><option value=\"unchanged\">"
                          "unchanged</option></select>"
                        : "")
         << "<button id=\"clear\" type=\"button\">Clear</button>"
            "<a download=\"morvane-survey.csv\">Download the CSV of these</a></div>\n"
            "<p><span data-shown>"
         << s.dumps << " dumps</span> <span id=\"group-shown\"></span></p>\n"
         << "<table id=\"device-table\"><thead><tr>"
         << (comparison ? "<th class=\"since\" data-sort=\"change\" title=\"since the baseline\">\u0394</th>" : "")
         << "<th class=\"key\" data-sort=\"key\">key</th><th class=\"dump\" data-sort=\"dump\">dump</th>"
            "<th class=\"status\" data-sort=\"status\">status</th><th class=\"layout\" data-sort=\"layout\">layout</th>"
            "<th class=\"sev\" data-sort=\"severity\">severity</th><th class=\"num\" data-sort=\"losses\">losses</th>"
            "<th class=\"num warnings\" data-sort=\"warnings\">warn.</th><th class=\"kinds\" data-sort=\"kinds\">kinds</th></tr></thead>"
            "<tbody></tbody></table>\n<button id=\"more\" class=\"more\" type=\"button\" hidden>Show more</button>\n"
            "</details>\n";

    std::string lost;
    for (const Total &t : totals) {
        const std::size_t n = s.findings[static_cast<std::size_t>(t.kind)];
        // Kinds with no findings are left out of the gist, while the tiles below show them with a
        // 0.
        if (n) lost += (lost.empty() ? "" : ", ") + plural(n, t.one, t.many);
    }
    begin_section(page, "losses", "What the fleet loses", lost.empty() ? "nothing" : lost, false);
    // Each figure once: the statuses that a loss tile already counts are
    // left to it.
    page << "<ul class=\"totals\">";
    for (const Total &t : totals) {
        const std::size_t n = s.findings[static_cast<std::size_t>(t.kind)];
        page << "<li data-severity=\"loss\"><b>" << n << "</b>" << (n == 1 ? t.one : t.many) << "</li>";
    }
    page << "<li data-severity=\"loss\"><b>" << s.losing.count << "</b>" << (s.losing.count == 1 ? "dump loses" : "dumps lose")
         << " data</li><li data-severity=\"loss\"><b>" << s.not_loading.count << "</b>"
         << (s.not_loading.count == 1 ? "does" : "do") << " not load</li><li data-severity=\"warning\"><b>"
         << s.unreadable.count << "</b>cannot be read</li>";
    for (const char *status : {"migrates", "nothing-to-migrate"})
        page << "<li><b>" << count_in(s.by_status, status) << "</b>" << status << "</li>";
    page << "</ul>\n";
    if (kinds.empty()) page << "<p>No dump has a finding.</p>\n";
    // Counts on across all kinds and over the hidden lines too, in step with n_lines above.
    // Restarting or skipping would tie the device rows to the wrong lines.
    std::size_t index = 0;
    for (const KindGroups &kg : kinds) {
        const char *kind = kind_name(kg.kind);
        // Starts at 1 so that the bar width never divides by zero. It is set anew for each kind,
        // so bars compare only within their kind.
        std::size_t most = 1;
        for (const GroupLine &l : kg.lines) most = std::max(most, l.group->dumps);
        page << "<div class=\"kind\" data-kind=\"" << kind << "\" data-severity=\"" << severity_name(severity_of(kg.kind))
             << "\"><h3 role=\"button\" tabindex=\"0\" data-kind-filter=\"" << kind << "\" data-dumps=\"" << kg.dumps
             << "\" data-findings=\"" << kg.findings << "\" data-groups=\"" << kg.groups << "\">" << kind
             << " <span class=\"gist\">" << plural(kg.dumps, "dump", "dumps") << ", "
             << plural(kg.findings, "finding", "findings") << ", " << kg.groups << " "
             << concern_word(kg.kind, kg.groups != 1) << "</span></h3>\n<ul class=\"groups\">\n";
        for (std::size_t i = 0; i < kg.lines.size(); ++i) {
            // Ends the visible list and opens a second, hidden one for the rest; the closing tag
            // after the loop then ends whichever is open. With exactly lines_shown lines this is
            // never reached, and there is no button.
            if (i == lines_shown)
                page << "</ul>\n<button type=\"button\" class=\"more\" data-more=\"" << kind << "\">" << kg.more()
                     << " more " << concern_word(kg.kind, kg.more() != 1) << "</button>\n<ul class=\"groups\" data-rest=\""
                     << kind << "\" hidden>\n";
            group_line(page, kg, kg.lines[i], index++, most);
        }
        page << "</ul></div>\n";
    }
    page << "</details>\n";

    const auto bins = histogram(s.profiles);
    begin_section(page, "charts", "Charts", bins.empty() ? "no dump migrates" : "profiles per dump that migrates", false);
    if (!bins.empty()) {
        page << "<h3>Profiles per dump that migrates</h3>\n<ul class=\"groups bins\">\n";
        // Starts at 1 for the same reason as most. There is no floor on the width here, so an
        // empty bin shows no bar.
        std::size_t top = 1;
        for (const auto &bin : bins) top = std::max(top, bin.second);
        for (const auto &[label, n] : bins)
            page << "<li><span class=\"what\">" << label << "</span><span class=\"n\">" << n
                 << "</span><span class=\"bar\" style=\"width:" << 100.0 * double(n) / double(top) << "%\"></span></li>\n";
        page << "</ul>\n";
    }
    page << "</details>\n";

    // The type is not one a browser runs, so the element only holds data. It stands before the
    // script because an inline script runs as soon as it is parsed, and the data has to be in the
    // document by then.
    page << "<script type=\"application/octet-stream\" id=\"survey-data\">\n"
         << packed(page_data(results, line_index, comparison)) << "\n</script>\n<script>" << morvane_page_js
         << "</script>\n</body></html>\n";
    return page.str();
}

}  // namespace morvane::survey
