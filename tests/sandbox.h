// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Runs the built tool as a process inside a private mount namespace, where
// "/etc" is a fresh tmpfs and the host's stays untouched.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Where tests keep the prior tree and logs: inside the private "/etc", since
// any other place may hold the build tree, which must stay visible.
inline const std::string scratch_dir = "/etc/morvane-test";

// Enters the namespace once per process. Returns an empty string when
// ready, otherwise why it could not be entered.
const std::string &enter_sandbox();

// Removes everything from the private "/etc".
void empty_etc();

// For a fixture's SetUp: enters the sandbox with an empty "/etc", or skips
// the test, or fails it where the end-to-end tests are required (CI).
#define MORVANE_ENTER_EMPTY_SANDBOX()                                                            \
    do {                                                                                         \
        const std::string &reason_ = enter_sandbox();                                            \
        if (!reason_.empty()) {                                                                  \
            if (std::getenv("MORVANE_E2E_REQUIRED")) FAIL() << "cannot run end-to-end: " << reason_; \
            GTEST_SKIP() << "needs root or user namespaces: " << reason_;                         \
        }                                                                                        \
        empty_etc();                                                                             \
    } while (false)

struct RunOptions {
    std::vector<std::string> env;        // extra NAME=VALUE entries
    std::vector<std::string> prefix;     // a command to run the tool under
    std::optional<std::string> argv0;    // default: the binary's path
    std::optional<std::string> program;  // default: the built morvane
    bool drop_capabilities = false;      // root without capabilities
    bool under_valgrind = true;          // when the suite runs under valgrind
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string valgrind_log;  // what valgrind reported, if it ran
};

RunResult run_tool(const std::vector<std::string> &args, const RunOptions &options = {});

// File helpers for absolute paths inside the sandbox.
void write_text(const std::string &path, const std::string &text);
void make_dirs(const std::string &path);
void mount_or_throw(const char *source, const char *target, const char *type, unsigned long flags,
                    const char *data);
std::vector<std::string> list_dir(const std::string &path);

// Matches text against pattern, where "{any}" stands for any run of
// characters within one line.
bool matches_pattern(const std::string &pattern, const std::string &text);
