// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What the survey's fuzz targets share: GLib kept quiet, and two results
// compared member by member.
#pragma once

#include "fuzz_input.h"
#include "dump.h"
#include "options.h"
#include "result.h"

#include <glib.h>

#include <algorithm>
#include <iterator>

namespace survey_fuzz {

inline void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
inline void ignore_print(const gchar *) {}

inline void quiet()
{
    g_log_set_default_handler(ignore_log, nullptr);
    g_set_printerr_handler(ignore_print);
}

inline bool same(const morvane::survey::DumpResult &a, const morvane::survey::DumpResult &b)
{
    return a.dump == b.dump && a.key == b.key && a.shard == b.shard && a.status == b.status &&
           a.layout == b.layout && a.error == b.error && a.profiles == b.profiles && a.output == b.output &&
           a.findings == b.findings && a.concerns == b.concerns && a.concern_counts == b.concern_counts &&
           std::equal(std::begin(a.counts), std::end(a.counts), std::begin(b.counts)) &&
           a.n_findings == b.n_findings && a.words == b.words && a.output_text == b.output_text;
}

}  // namespace survey_fuzz
