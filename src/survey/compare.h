// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The run against a baseline run's lines, by key (compare.cpp).
#pragma once

#include "report.h"
#include "result.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::survey {

struct ChangedDump {
    std::string key, status_before, status_after;
    std::vector<std::pair<std::string, std::string>> added, gone;  // findings: kind, concern
    std::optional<Digest> output_before, output_after;
    std::optional<std::string> text_before, text_after;           // the outputs, when kept
    // What changed, in words: "+1 loss: field-cut 'Name'; output changed";
    // and, for a new loss, what it newly loses.
    std::string words, lost;
    bool new_loss = false;
};
// A device added since the baseline, or gone: its status and severity (the
// baseline's, for one gone), and for one added with a new loss, its losses
// in words.
struct Device {
    std::string key, status;
    Level level = Level::none;
    std::string lost;
    bool new_loss = false;
};
struct Comparison {
    std::vector<Device> added, gone;
    std::vector<ChangedDump> changed;
    // The keys of every device that changed (added and gone among them),
    // and of those with a new loss, sorted.
    std::vector<std::string> changed_keys, new_loss_keys;
    std::size_t changed_dumps = 0, new_loss_dumps = 0, matching_keys = 0;
    std::string text;  // for the text summary
};
Comparison compare_runs(const std::vector<DumpResult> &now, const std::vector<DumpResult> &before, bool new_loss);
// The devices with a new loss, by key, each with what it newly loses.
std::map<std::string, std::string> new_losses(const Comparison &c);
void changes_json(JsonBuilder *b, const Comparison &c);

}  // namespace morvane::survey
