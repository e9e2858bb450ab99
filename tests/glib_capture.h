// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Collects what the code under test prints through GLib while in scope.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

class GlibCapture {
public:
    GlibCapture()
    {
        current = this;
        old_printerr_ = g_set_printerr_handler(on_printerr);
        old_log_ = g_log_set_default_handler(on_log, nullptr);
    }
    ~GlibCapture()
    {
        g_set_printerr_handler(old_printerr_);
        g_log_set_default_handler(old_log_, nullptr);
        current = nullptr;
    }
    GlibCapture(const GlibCapture &) = delete;
    GlibCapture &operator=(const GlibCapture &) = delete;

    std::string printed;                 // everything passed to g_printerr
    std::vector<std::string> criticals;  // "domain: message" of each critical

private:
    static void on_printerr(const gchar *text) { current->printed += text; }
    static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
    {
        if (level & G_LOG_LEVEL_CRITICAL)
            current->criticals.push_back(std::string(domain ? domain : "") + ": " + message);
    }

    static inline GlibCapture *current = nullptr;
    GPrintFunc old_printerr_;
    GLogFunc old_log_;
};
