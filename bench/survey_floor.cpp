// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// survey_floor LIST
//
// The survey's unavoidable work for each dump of LIST (one name a line) and
// nothing else: the dump opened with libarchive, every member read, the
// prior text (each member named streamprofile.conf) loaded into a GKeyFile
// and written back with g_key_file_to_data, onto standard output. The
// survey cannot do less than this for a fleet of archives.
// survey_floor --read LIST does the reading alone.

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_prior(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, "streamprofile.conf") == 0;
}

// Reads every member of the dump at name; each prior text through a
// GKeyFile, unless read_only. False if it cannot be read as an archive.
bool floor_of(const char *name, bool read_only, GString *text)
{
    archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    // The formats the survey reads.
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_cpio(a);
    bool ok = archive_read_open_filename(a, name, 65536) == ARCHIVE_OK;
    archive_entry *entry = nullptr;
    while (ok && archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const bool prior = !read_only && is_prior(archive_entry_pathname(entry));
        g_string_truncate(text, 0);
        char buffer[65536];
        for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof buffer)) > 0;)
            if (prior) g_string_append_len(text, buffer, n);
        if (!prior) continue;
        GKeyFile *key_file = g_key_file_new();
        if (g_key_file_load_from_data(key_file, text->str, text->len, G_KEY_FILE_NONE, nullptr)) {
            gsize length = 0;
            gchar *data = g_key_file_to_data(key_file, &length, nullptr);
            std::fwrite(data, 1, length, stdout);
            g_free(data);
        }
        g_key_file_free(key_file);
    }
    archive_read_free(a);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool read_only = argc == 3 && std::strcmp(argv[1], "--read") == 0;
    if (argc != 2 + read_only) {
        std::fprintf(stderr, "usage: %s [--read] LIST\n", argv[0]);
        return 2;
    }
    FILE *list = std::fopen(argv[1 + read_only], "r");
    if (!list) {
        std::perror(argv[1 + read_only]);
        return 1;
    }
    GString *text = g_string_new(nullptr);
    char *line = nullptr;
    std::size_t capacity = 0;
    int status = 0;
    for (ssize_t n; (n = getline(&line, &capacity, list)) > 0;) {
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        if (!floor_of(line, read_only, text)) status = 1;
    }
    std::free(line);
    std::fclose(list);
    g_string_free(text, TRUE);
    return status;
}
