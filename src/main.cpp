// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane OLD_FS_MOUNT_POINT: moves the prior firmware's stream profiles into
// the key file read by the current stream-profile service.

#include "durable.h"
#include "faults.h"
#include "glib_ptr.h"
#include "morvane.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace morvane;

namespace {

constexpr char usage_text[] = "morvane OLD_FS_MOUNT_POINT";
constexpr char help_text[] =
    "Usage: morvane OLD_FS_MOUNT_POINT\n"
    "       morvane --help | --version\n"
    "Moves the stream profiles that the prior firmware, whose root is mounted at\n"
    "OLD_FS_MOUNT_POINT (\"\" or / for the running system), keeps in\n"
    "etc/dynamic/streamprofile.conf into the key file\n"
    "/etc/streamprofile-service/streamprofiles.conf, then removes the running\n"
    "system's /etc/dynamic/streamprofile.conf and\n"
    "/etc/dynamic/param/streamprofile.conf. Runs once, as root, on the first boot\n"
    "after a firmware change; its messages go to stderr.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 migrated, or nothing to migrate; 1 any failure, a missing\n"
    "argument included. See morvane(8).\n";
constexpr char prior_config[] = "/etc/dynamic/streamprofile.conf";
constexpr char output_config[] = "/etc/streamprofile-service/streamprofiles.conf";
// The running system's copy of the prior file goes first; it is the same
// path as the one read below the mount point.
constexpr const char *vostel_configs[] = {
    prior_config,
    "/etc/dynamic/param/streamprofile.conf",
};

// g_printerr converts to the locale's charset. The tool never sets a locale,
// so GLib would take that to be ASCII and print every non-ASCII byte of a
// profile name as '?'. The messages are already safe for a log line, so
// they go out as they are.
void print_verbatim(const gchar *text)
{
    std::fputs(text, stderr);
}

// The journal reads a priority prefix only at the start of a line, and some
// messages end without a newline: run on, "<7>migration started<3>failed
// ..." would become one entry at debug priority with the error inside it.
// So where stderr is the journal, each message ends its own line.
void print_as_line(const gchar *text)
{
    std::fputs(text, stderr);
    const std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] != '\n') std::fputc('\n', stderr);
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it
// connected; stderr is the journal only if it is still that stream.
bool stderr_is_journal()
{
    const char *stream = g_getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool remove_vostel_configs()
{
    for (const char *vostel : vostel_configs) {
        if (g_unlink(vostel) != 0 && errno != ENOENT) {
            g_printerr("<3>failed to delete vostel config '%s': %s\n", vostel, std::strerror(errno));
            return false;
        }
    }
    return true;
}

int run(const char *mount_point)
{
    GCharPtr path(g_strdup_printf("%s%s", mount_point, prior_config));
    if (!g_file_test(path.get(), G_FILE_TEST_IS_REGULAR)) {
        g_printerr("<6>migration not needed, prior firmware did not have %s\n", prior_config);
        return 0;
    }

    g_printerr("<7>migration started");
    GKeyFilePtr key_file(g_key_file_new());
    // The conversion, then both passes.
    if (!convert_and_normalise(path.get(), key_file.get())) {
        g_printerr("<3>migration failed, could not migrate to keyfile");
        return 1;
    }

    // A faulty version for the tests: the removals before the output is on
    // disk.
    if constexpr (injected_fault("unlink-early"))
        if (!remove_vostel_configs()) return 1;
    gsize size = 0;
    GCharPtr data(g_key_file_to_data(key_file.get(), &size, nullptr));
    // Until the output, its name and its directory are on disk, the prior
    // files are the only safe copy: they go only after this succeeds.
    GError *raw_error = nullptr;
    const bool saved = replace_file(output_config, std::string_view(data.get(), size), nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!saved) {
        g_printerr("<3>failed to write config '%s': %s\n", output_config, error->message);
        return 1;
    }
    if (!remove_vostel_configs()) return 1;

    g_printerr("<7>migration finished");
    return 0;
}

// --help and --version: the only output the tool writes to stdout. 1 when it
// cannot be written, so that a package check never takes a cut text for one.
int print_stdout(const char *text)
{
    if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    g_printerr("<3>cannot write standard output: %s\n", std::strerror(errno));
    return 1;
}

// glibc serves a block past its mmap threshold by a mapping of its own, and
// raises the threshold to the size of the largest such block freed. Once the
// parser frees its copy of the prior file, the save's growing buffer would
// come from the heap, copied at each step, and peak memory would rise by
// that copy. Pinned at glibc's default, the threshold stays where it is.
void pin_mmap_threshold()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

int main(int argc, char **argv)
{
    pin_mmap_threshold();
    g_set_printerr_handler(stderr_is_journal() ? print_as_line : print_verbatim);
    if (argc < 2) {
        // argv[0] is absent when the tool is started with an empty argument vector.
        g_printerr("<3>%s requires an argument.\n%s\n", argc > 0 && argv[0] ? argv[0] : "morvane",
                   usage_text);
        return 1;
    }
    // Only as the one argument: anything else is a mount point, as it always
    // was.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return print_stdout(help_text);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return print_stdout("morvane " MORVANE_VERSION "\n");
    return run(argv[1]);
}
