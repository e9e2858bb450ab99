// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The run against an earlier run's lines, by key: the same device in both
// runs, however its dump was given.

#include "compare.h"
#include "summary.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <unordered_map>

namespace morvane::survey {

using namespace report;

namespace {

struct Change {
    std::string what;  // in words: "+1 loss: field-cut 'Name'", "output changed", "added (migrates, loss)"
    std::string dump;  // its key
};

std::string changes_text(const std::vector<Change> &changes, std::size_t changed_dumps)
{
    std::map<std::string, Group> groups;
    for (const Change &c : changes) {
        Group &g = groups[c.what];
        ++g.dumps;
        keep_example(&g, c.dump);
    }
    std::ostringstream out;
    out << "changed since the baseline: " << plural(changed_dumps, "dump", "dumps") << "\n";
    std::vector<std::pair<std::string, const Group *>> all;
    for (const auto &[what, g] : groups) all.push_back({what, &g});
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.second->dumps > b.second->dumps; });
    for (const auto &[what, g] : all) {
        out << "  " << what << ": " << group_text(*g) << "\n";
    }
    return out.str();
}

// "+2 losses: duplicate-dropped 'Quality'": the findings of one concern that
// came, or went, with their severity's word.
std::string count_change(std::int64_t delta, const std::pair<std::string, std::string> &c)
{
    const std::optional<Kind> k = kind_named(c.first);
    const Severity severity = k ? severity_of(*k) : Severity::info;
    const auto n = static_cast<std::size_t>(delta < 0 ? -delta : delta);
    std::string text = std::string(delta > 0 ? "+" : "\u2212") +
                       (severity == Severity::loss      ? plural(n, "loss", "losses")
                        : severity == Severity::warning ? plural(n, "warning", "warnings")
                                                        : plural(n, "finding", "findings")) +
                       ": " + c.first;
    if (!c.second.empty()) text.append(" ").append(quoted_text(c.second));
    return text;
}

// "migrates \u2192 prior-error (Damaged tar archive)": a status that
// changed, with the reason of one that does not migrate now.
std::string status_change(const DumpResult &o, const DumpResult &r)
{
    std::string text = o.status + " \u2192 " + r.status;
    if (const std::string why = reason_of(r); !why.empty()) text += " (" + clean_text(why) + ")";
    return text;
}

// The losses of a device the baseline lacks, in words.
std::string losses_text(const DumpResult &r)
{
    std::string text;
    for (std::size_t i = 0; i < r.concerns.size(); ++i)
        if (is_loss(r.concerns[i].first))
            text += (text.empty() ? "" : "; ") + count_change(r.concern_counts[i], r.concerns[i]);
    if (r.status != "migrates") text = r.status + (text.empty() ? "" : "; " + text);
    return text;
}

// How many findings of concern c the result holds.
std::uint32_t count_of(const DumpResult &r, const std::pair<std::string, std::string> &c)
{
    const auto it = std::find(r.concerns.begin(), r.concerns.end(), c);
    return it == r.concerns.end() ? 0 : r.concern_counts[static_cast<std::size_t>(it - r.concerns.begin())];
}

// Whether a dump loses what its baseline line did not: a loss (kind and
// concern) of which it has more findings, a dump that no longer loads, one
// that migrated and now has nothing to migrate, or one that was judged to
// lose less than all and now cannot be judged. A device the baseline lacks counts with any loss, or when
// it does not load or cannot be judged. A loss that was fixed is none.
bool new_loss(const DumpResult &r, const DumpResult *o)
{
    if (!o) return r.losses() || r.status == "does-not-load" || r.unjudged();
    if (r.status == "does-not-load" && o->status != "does-not-load") return true;
    if (r.status == "nothing-to-migrate" && o->status == "migrates") return true;
    if (r.unjudged() && !o->unjudged() && o->status != "does-not-load") return true;
    for (std::size_t i = 0; i < r.concerns.size(); ++i)
        if (is_loss(r.concerns[i].first) && r.concern_counts[i] > count_of(*o, r.concerns[i])) return true;
    return false;
}

}  // namespace

Comparison compare_runs(const std::vector<DumpResult> &now, const std::vector<DumpResult> &before, bool show_new_loss)
{
    Comparison cmp;
    std::unordered_map<std::string, const DumpResult *> old;
    for (const DumpResult &r : before) old[r.key] = &r;
    std::set<std::string> seen, changed_keys;
    std::vector<Change> changes;
    for (const DumpResult &r : now) {
        seen.insert(r.key);
        const auto it = old.find(r.key);
        if (it == old.end()) {
            Device d{r.key, r.status, r.level(), {}, new_loss(r, nullptr)};
            if (d.new_loss) d.lost = losses_text(r);
            changes.push_back({"added (" + r.status + ", " + level_name(r.level()) + ")", r.key});
            cmp.added.push_back(std::move(d));
            continue;
        }
        ++cmp.matching_keys;
        const DumpResult &o = *it->second;
        if (o.status == r.status && o.output == r.output && o.findings == r.findings) continue;
        ChangedDump d{r.key, o.status, r.status, {}, {}, o.output, r.output, o.output_text, r.output_text, {}, {}, false};
        d.new_loss = new_loss(r, &o);
        // What changed, each part in words and a change of its own in the
        // text's groups: the status, then the findings that came and went
        // by concern, then the output.
        std::vector<std::string> parts, lost;
        if (o.status != r.status) {
            parts.push_back(status_change(o, r));
            lost.push_back(parts.back());
        }
        if (o.findings != r.findings) {
            std::set<std::pair<std::string, std::string>> a(o.concerns.begin(), o.concerns.end());
            std::set<std::pair<std::string, std::string>> b(r.concerns.begin(), r.concerns.end());
            for (const auto &c : b)
                if (!a.count(c)) d.added.push_back(c);
            for (const auto &c : a)
                if (!b.count(c)) d.gone.push_back(c);
            std::vector<std::string> came, went;
            for (std::size_t i = 0; i < r.concerns.size(); ++i) {
                const std::int64_t delta = std::int64_t(r.concern_counts[i]) - count_of(o, r.concerns[i]);
                if (delta > 0) {
                    came.push_back(count_change(delta, r.concerns[i]));
                    if (is_loss(r.concerns[i].first) || r.concerns[i].first == "unknown-layout") lost.push_back(came.back());
                }
            }
            for (std::size_t i = 0; i < o.concerns.size(); ++i) {
                const std::int64_t delta = std::int64_t(count_of(r, o.concerns[i])) - o.concern_counts[i];
                if (delta < 0) went.push_back(count_change(delta, o.concerns[i]));
            }
            parts.insert(parts.end(), came.begin(), came.end());
            parts.insert(parts.end(), went.begin(), went.end());
            if (came.empty() && went.empty()) parts.push_back("findings changed");
        }
        // A status of its own says the output changed with it.
        if (o.output != r.output && o.status == r.status) parts.push_back("output changed");
        for (const std::string &part : parts) {
            changes.push_back({part, r.key});
            d.words += (d.words.empty() ? "" : "; ") + part;
        }
        if (d.new_loss) {
            for (const std::string &part : lost) d.lost += (d.lost.empty() ? "" : "; ") + part;
            if (d.lost.empty()) d.lost = d.words;
        }
        cmp.changed.push_back(std::move(d));
    }
    for (const DumpResult &o : before)
        if (!seen.count(o.key)) {
            changes.push_back({"gone (was " + o.status + ", " + level_name(o.level()) + ")", o.key});
            cmp.gone.push_back(Device{o.key, o.status, o.level(), {}, false});
        }
    for (const Change &c : changes) changed_keys.insert(c.dump);
    cmp.changed_keys.assign(changed_keys.begin(), changed_keys.end());
    cmp.changed_dumps = changed_keys.size();
    cmp.text = changes_text(changes, cmp.changed_dumps);
    for (const DumpResult &r : now) {
        const auto it = old.find(r.key);
        if (new_loss(r, it == old.end() ? nullptr : it->second)) cmp.new_loss_keys.push_back(r.key);
    }
    std::sort(cmp.new_loss_keys.begin(), cmp.new_loss_keys.end());
    cmp.new_loss_dumps = cmp.new_loss_keys.size();
    if (show_new_loss) {
        // Each device with what it newly loses, the first by key.
        cmp.text += "new losses since the baseline: " + plural(cmp.new_loss_dumps, "dump", "dumps") + "\n";
        const std::map<std::string, std::string> lost = new_losses(cmp);
        std::size_t named = 0;
        for (const auto &[key, words] : lost) {
            if (named++ == failing_named) break;
            cmp.text += cut_line("  " + quoted_text(key) + ": " + words, line_limit) + "\n";
        }
        if (lost.size() > failing_named)
            cmp.text += "  and " + std::to_string(lost.size() - failing_named) + " more\n";
    }
    return cmp;
}

std::map<std::string, std::string> new_losses(const Comparison &c)
{
    std::map<std::string, std::string> lost;
    for (const ChangedDump &d : c.changed)
        if (d.new_loss) lost[d.key] = d.lost;
    for (const Device &d : c.added)
        if (d.new_loss) lost[d.key] = "added; " + d.lost;
    return lost;
}

void changes_json(JsonBuilder *b, const Comparison &c)
{
    auto keys = [b](const char *name, const std::vector<std::string> &list) {
        json_builder_set_member_name(b, name);
        json_builder_begin_array(b);
        for (const std::string &k : list) add_text(b, k);
        json_builder_end_array(b);
    };
    auto findings = [b](const char *name, const std::vector<std::pair<std::string, std::string>> &list) {
        json_builder_set_member_name(b, name);
        json_builder_begin_array(b);
        for (const auto &[kind, concerns] : list) {
            json_builder_begin_object(b);
            add_string(b, "kind", kind);
            add_string(b, "concerns", concerns);
            json_builder_end_object(b);
        }
        json_builder_end_array(b);
    };
    auto digest_or_null = [b](const char *name, const std::optional<Digest> &digest) {
        json_builder_set_member_name(b, name);
        if (!digest)
            json_builder_add_null_value(b);
        else
            json_builder_add_string_value(b, digest_text(*digest).c_str());
    };
    add_int(b, "changed_dumps", static_cast<gint64>(c.changed_dumps));
    add_int(b, "new_loss_dumps", static_cast<gint64>(c.new_loss_dumps));
    json_builder_set_member_name(b, "changes");
    json_builder_begin_object(b);
    std::vector<std::string> added, gone;
    for (const Device &d : c.added) added.push_back(d.key);
    for (const Device &d : c.gone) gone.push_back(d.key);
    keys("added", added);
    keys("gone", gone);
    json_builder_set_member_name(b, "changed");
    json_builder_begin_array(b);
    for (const ChangedDump &d : c.changed) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "key");
        add_text(b, d.key);
        add_string(b, "status_before", d.status_before);
        add_string(b, "status_after", d.status_after);
        findings("findings_added", d.added);
        findings("findings_gone", d.gone);
        digest_or_null("output_before", d.output_before);
        digest_or_null("output_after", d.output_after);
        add_string(b, "words", d.words);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
}

}  // namespace morvane::survey
