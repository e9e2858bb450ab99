// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The prior-format parser, through its C interface only.

#include "parser_cases.h"
#include "quarnparser.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ParseCase &c, std::ostream *out) { *out << c.name; }

namespace {

// An owned copy of one delivered record, so whole results can be compared as vectors, in order,
// with the member-wise equality below.
struct Entry {
    std::string group;
    std::string key;
    // Empty optional stands for a null value pointer, a key with no value at all, which must stay
    // distinct from a value that is the empty string.
    std::optional<std::string> value;
    bool operator==(const Entry &) const = default;
};

// PrintToString quotes and escapes the text, so control bytes and trailing blanks show up in a
// failure message. A missing value prints as null without quotes.
std::ostream &operator<<(std::ostream &out, const Entry &e)
{
    return out << testing::PrintToString(e.group) << " " << testing::PrintToString(e.key) << " "
               << (e.value ? testing::PrintToString(*e.value) : "null");
}

// Frees the handle on every way out of a test, including the early return of a failed ASSERT.
struct ParserDeleter {
    void operator()(quarnparser *p) const { quarnparser_free(p); }
};
using Parser = std::unique_ptr<quarnparser, ParserDeleter>;

// Reads until the parser returns null and copies the strings on the way. Null ends both a finished
// and a failed load, so callers check the load's result before relying on an empty list.
std::vector<Entry> drain(quarnparser *parser)
{
    std::vector<Entry> out;
    while (const quarnparser_cfg *cfg = quarnparser_get_next_cfg(parser)) {
        EXPECT_NE(cfg->group, nullptr);
        EXPECT_NE(cfg->key, nullptr);
        out.push_back({cfg->group, cfg->key,
                       cfg->value ? std::optional<std::string>(cfg->value) : std::nullopt});
    }
    return out;
}

class ParseTable : public testing::TestWithParam<std::tuple<ParseCase, bool>> {};

TEST_P(ParseTable, DeliversEntriesOrFailsWhereExpected)
{
    // The flag selects the line ends; the expected entries, line and column are the same for both,
    // so CRLF must change none of them.
    const auto &[c, crlf] = GetParam();
    TempDir dir;
    const std::string path = dir.write("prior.conf", crlf ? with_crlf(c.input) : std::string(c.input));

    Parser parser(quarnparser_new());
    ASSERT_NE(parser, nullptr);
    const int loaded = quarnparser_load_cfg(parser.get(), path.c_str());
    if (c.error_reason) {
        EXPECT_EQ(loaded, 0);
        const char *error = quarnparser_get_error(parser.get());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error), "line " + std::to_string(c.error_line) + ", column " +
                                          std::to_string(c.error_column) + ": " + c.error_reason);
        EXPECT_EQ(quarnparser_get_next_cfg(parser.get()), nullptr) << "a failed load delivers nothing";
        return;
    }
    ASSERT_NE(loaded, 0) << quarnparser_get_error(parser.get());
    // A null diagnostic is part of success, so callers can test either the return value or the
    // error.
    EXPECT_EQ(quarnparser_get_error(parser.get()), nullptr);
    std::vector<Entry> expected;
    for (const auto &e : c.entries)
        expected.push_back({std::string(e.group), std::string(e.key),
                            e.value ? std::optional<std::string>(e.value) : std::nullopt});
    EXPECT_EQ(drain(parser.get()), expected);
    EXPECT_EQ(quarnparser_get_next_cfg(parser.get()), nullptr) << "the end stays the end";
}

// Every case with LF line ends, and again with CRLF unless its line ends are
// the point.
std::vector<std::tuple<ParseCase, bool>> table_params()
{
    std::vector<std::tuple<ParseCase, bool>> params;
    for (const ParseCase &c : parse_cases()) {
        params.emplace_back(c, false);
        if (!c.exact_line_ends) params.emplace_back(c, true);
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTable, testing::ValuesIn(table_params()),
                         [](const auto &info) {
                             // The suffix keeps names unique, since most cases can appear twice
                             // with the same base name.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_crlf" : "_lf");
                         });

// A file is read to its end whatever its size says: a regular file of any
// size around the first read's buffer, and a FIFO, whose size is 0, of the
// same bytes written in small pieces. Each delivers every entry.
TEST(Parser, EveryByteIsReadWhateverTheFileSays)
{
    const std::size_t first = 64 << 10;
    // With a first buffer of 65536 bytes the sizes are 0, 5, 65535, 65536, 65537, 131079 and
    // 300000: nothing, almost nothing, one byte either side of the buffer, just past two buffers,
    // and several buffers.
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, first - 1, first, first + 1, 2 * first + 7,
                                   std::size_t{300000}}) {
        // The header takes 4 bytes, so size 0 leaves it out. At size 5 the first line, 7 bytes
        // long, no longer fits either, and the file is the header plus one blank line with no
        // entries.
        std::string text = size >= 4 ? "[g]\n" : "";
        std::vector<Entry> expected;
        for (int i = 0;; ++i) {
            // Value lengths cycle from 1 to 50 bytes, so lines fall at varying offsets against the
            // read boundaries. The final mark keeps a value from being empty.
            const std::string key = "k" + std::to_string(i), value = std::string(i % 50, 'v') + "!";
            const std::string line = key + " = " + value + "\n";
            // Stopping before the limit means the resize below only ever adds newlines and never
            // cuts an entry short.
            if (text.size() + line.size() > size) break;
            text += line;
            expected.push_back({"g", key, value});
        }
        text.resize(size, '\n');  // blank lines, which take no record
        TempDir dir;
        const std::string file = dir.write("prior.conf", text);
        const std::string fifo = dir.path() + "/prior.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
        // thread. It waits there while the loop below loads the regular file first.
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            for (std::size_t done = 0; done < text.size();) {
                // Pieces of at most 4000 bytes make the reader cope with reads that return less
                // than it asked for. write may also accept less than offered, so the count it
                // returns moves the position.
                const ssize_t n = write(fd, text.data() + done, std::min<std::size_t>(4000, text.size() - done));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            // Closing the only write end is what gives the reader its end of file.
            close(fd);
        });
        for (const std::string &path : {file, fifo}) {
            Parser parser(quarnparser_new());
            // EXPECT lets the loop go on to the FIFO and the join. An early return here would
            // destroy a thread that is still joinable, which terminates the process.
            EXPECT_NE(quarnparser_load_cfg(parser.get(), path.c_str()), 0)
                << path << " of " << size << " bytes: " << quarnparser_get_error(parser.get());
            EXPECT_EQ(drain(parser.get()), expected) << path << " of " << size << " bytes";
        }
        // The thread holds text and fifo by reference, so it must finish before this round's
        // variables go away.
        writer.join();
    }
}

TEST(Parser, FilesThatCannotBeReadDoNotLoad)
{
    TempDir dir;
    // Two different failures: the missing file cannot be opened, while on Linux a directory can be
    // opened for reading and fails at the read. Both messages must name the path.
    for (const std::string &path : {dir.path() + "/missing.conf", dir.path()}) {
        Parser parser(quarnparser_new());
        EXPECT_EQ(quarnparser_load_cfg(parser.get(), path.c_str()), 0) << path;
        const char *error = quarnparser_get_error(parser.get());
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error).find(path + ": "), std::string::npos) << error;
        EXPECT_EQ(quarnparser_get_next_cfg(parser.get()), nullptr);
    }
}

TEST(Parser, LineOfSeveralMegabytesParses)
{
    // 8 MiB for each value, once plain and once quoted, so both ways of reading a value meet a
    // line far longer than the first buffer.
    const std::string big(8 << 20, 'x');
    TempDir dir;
    const std::string path = dir.write("big.conf", "[g]\nk = " + big + "\nafter = \"" + big + "\"\n");
    Parser parser(quarnparser_new());
    ASSERT_NE(quarnparser_load_cfg(parser.get(), path.c_str()), 0);
    const auto entries = drain(parser.get());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].value, big);
    EXPECT_EQ(entries[1].value, big);
}

// Returns an empty string when the file system refuses the size, leaving the caller to fail or
// skip. The stream creates the file first because truncate needs an existing one; the extended
// range reads as zero bytes and needs no disk blocks where sparse files are supported.
std::string sparse_file(const TempDir &dir, const char *name, off_t size)
{
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path).flush();
    return truncate(path.c_str(), size) == 0 ? path : std::string();
}

#if !defined(__SANITIZE_ADDRESS__)  // ASan reserves far more address space than any limit here
// The address space this process uses now, from /proc/self/status.
std::size_t address_space_in_use()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

// Carried from the child as its exit status: 0, 2 and 5 have their own outcome, and any other
// status or a death by signal is other_failure.
enum class LoadOutcome { loaded, out_of_memory, other_failure, limit_not_enforced };

// Loads path in a child whose address space may grow by at most extra bytes
// beyond what it uses when it starts the load.
LoadOutcome load_with_address_space(const std::string &path, std::size_t extra)
{
    // The limit is set in a child because it covers the whole process and lowers the hard limit
    // too, which an unprivileged process cannot raise again.
    const pid_t pid = fork();
    if (pid < 0) return LoadOutcome::other_failure;
    if (pid == 0) {
        quarnparser *parser = quarnparser_new();
        if (!parser) _exit(4);
        // Measured after the parser exists, so extra pays only for what comes later, chiefly the
        // load.
        const rlim_t cap = address_space_in_use() + extra;
        const rlimit limit{cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        // qemu-user reports success but leaves the limit unset.
        rlimit now{};
        if (getrlimit(RLIMIT_AS, &now) != 0 || now.rlim_cur != limit.rlim_cur) _exit(5);
        const int loaded = quarnparser_load_cfg(parser, path.c_str());
        const char *error = quarnparser_get_error(parser);
        // Stays 1 when the results contradict each other, such as a successful load that also
        // leaves an error or delivers no entry.
        int code = 1;
        if (loaded && !error && quarnparser_get_next_cfg(parser)) code = 0;
        // The text must match exactly, and a failed load must deliver nothing even if memory ran
        // out after some entries were parsed.
        if (!loaded && error && std::string(error) == "out of memory" && !quarnparser_get_next_cfg(parser))
            code = 2;
        quarnparser_free(parser);
        // _exit skips exit handlers and buffered output inherited from the parent, and no
        // destructors run, so the child does not remove the scratch directory the parent still
        // uses.
        _exit(code);
    }
    int status = 0;
    // A child killed by a signal, as after an uncaught exception, has not exited normally and is
    // never mistaken for a clean failure.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return LoadOutcome::other_failure;
    switch (WEXITSTATUS(status)) {
    case 0: return LoadOutcome::loaded;
    case 2: return LoadOutcome::out_of_memory;
    case 5: return LoadOutcome::limit_not_enforced;
    default: return LoadOutcome::other_failure;
    }
}

// Running out of memory is a failed load, not an exception through the C
// interface. A child process with a capped address space reads a large
// sparse file.
TEST(Parser, OutOfMemoryIsAFailedLoad)
{
    TempDir dir;
    const std::string path = sparse_file(dir, "huge.conf", off_t{1} << 30);
    ASSERT_FALSE(path.empty());
    // 1 GiB of file against 256 MiB of room: the contents cannot fit, whatever the parser does
    // with them.
    const LoadOutcome outcome = load_with_address_space(path, 256 << 20);
    if (outcome == LoadOutcome::limit_not_enforced) GTEST_SKIP() << "this system does not enforce RLIMIT_AS";
    EXPECT_EQ(outcome, LoadOutcome::out_of_memory);
}

// A load needs the file's size and its entries, no more: the end of the
// file is seen without growing the buffer, and blank lines take no record.
TEST(Parser, LoadNeedsLittleMoreThanTheFile)
{
    TempDir dir;
    const std::size_t mib = 1 << 20;
    std::string big = "[g]\n";
    // Exactly 1000 bytes: 4 for the key and equals sign, 995 for the value, 1 for the newline. 100
    // MiB then holds 104857 entries, and the 16 MiB of slack allows about 160 bytes for each.
    const std::string line = "k = " + std::string(995, 'v') + "\n";
    while (big.size() + line.size() <= 100 * mib) big += line;
    const std::string large = dir.write("large.conf", big);
    // Nearly 21 million blank lines with 16 MiB to spare is less than one byte a line, so keeping
    // even a small record for each would fail.
    const std::string blank = dir.write("blank.conf", "[g]\nk = v\n" + std::string(20 * mib, '\n'));

    // 100 MiB with 100k records of a few bytes each, and 20 MiB of nothing.
    LoadOutcome outcome = load_with_address_space(large, 100 * mib + 16 * mib);
    if (outcome == LoadOutcome::limit_not_enforced) GTEST_SKIP() << "this system does not enforce RLIMIT_AS";
    // The limit of 116 MiB also rules out doubling a full buffer just to discover that the file
    // has ended.
    EXPECT_EQ(outcome, LoadOutcome::loaded) << "100 MiB file";
    EXPECT_EQ(load_with_address_space(blank, 20 * mib + 16 * mib), LoadOutcome::loaded) << "blank lines";
}

// When the records outgrow the memory left, the load fails cleanly: the
// records are counted, never sized from a product that may wrap.
TEST(Parser, TooManyEntriesForMemoryIsAFailedLoad)
{
    TempDir dir;
    std::string many = "[g]\n";
    // The shift binds tighter than the comparison, so this runs 4194304 times and writes 8 MiB of
    // two-byte lines.
    for (int i = 0; i < 4 << 20; ++i) many += "k\n";
    const std::string path = dir.write("many.conf", many);
    // Beyond the file's own size there are 16 MiB for 4194304 entries, 4 bytes each, less than one
    // 64-bit pointer. The text fits, so it is the records that run out.
    const LoadOutcome outcome = load_with_address_space(path, many.size() + (16 << 20));
    if (outcome == LoadOutcome::limit_not_enforced) GTEST_SKIP() << "this system does not enforce RLIMIT_AS";
    EXPECT_EQ(outcome, LoadOutcome::out_of_memory);
}
#endif

// A file larger than the address space can hold is refused by its size,
// before any allocation: on a 32-bit system 2^32 - 1 bytes once wrapped the
// buffer's size to 0.
TEST(Parser, FileTooLargeForMemoryIsRefused)
{
    if (sizeof(std::size_t) > 4) GTEST_SKIP() << "a 64-bit size_t holds any file size this test can make";
    TempDir dir;
    // The braces reject a narrowing conversion, so a 32-bit off_t fails to compile instead of
    // turning this size negative.
    const std::string path = sparse_file(dir, "sparse.conf", off_t{0xffffffff});
    if (path.empty()) GTEST_SKIP() << "the file system cannot hold a sparse file of 4 GiB";
    Parser parser(quarnparser_new());
    EXPECT_EQ(quarnparser_load_cfg(parser.get(), path.c_str()), 0);
    const char *error = quarnparser_get_error(parser.get());
    ASSERT_NE(error, nullptr);
    // The exact text separates a refusal by size from a load that tried to allocate and ran out of
    // memory.
    EXPECT_EQ(std::string(error), path + ": file too large to load");
}

TEST(Parser, NewLoadReplacesEarlierOne)
{
    TempDir dir;
    const std::string good = dir.write("good.conf", "[a]\nk=1\nj=2\n");
    const std::string bad = dir.write("bad.conf", "[a]\nk=\"1\n");
    Parser parser(quarnparser_new());
    ASSERT_NE(quarnparser_load_cfg(parser.get(), good.c_str()), 0);
    // Takes one of the two entries, so the parser is part way through when the next load replaces
    // its contents.
    ASSERT_NE(quarnparser_get_next_cfg(parser.get()), nullptr);

    EXPECT_EQ(quarnparser_load_cfg(parser.get(), bad.c_str()), 0);
    EXPECT_EQ(quarnparser_get_next_cfg(parser.get()), nullptr) << "the failed load dropped the earlier entries";

    ASSERT_NE(quarnparser_load_cfg(parser.get(), good.c_str()), 0);
    EXPECT_EQ(quarnparser_get_error(parser.get()), nullptr) << "success clears the old diagnostic";
    // Two entries, not the one that was left unread before the failed load.
    EXPECT_EQ(drain(parser.get()).size(), 2u) << "a reload starts over at the first entry";
}

// A caller that passes on a null handle unchecked still sees a failed load, no entries and a
// diagnostic, and may free it.
TEST(Parser, NullHandleActsAsFailedParser)
{
    EXPECT_EQ(quarnparser_load_cfg(nullptr, "/dev/null"), 0);
    EXPECT_EQ(quarnparser_get_next_cfg(nullptr), nullptr);
    EXPECT_NE(quarnparser_get_error(nullptr), nullptr);
    quarnparser_free(nullptr);
}

// The test side's own writer of the format: every field quoted, or written
// plainly where that is unambiguous.
std::string quote(const std::string &text)
{
    std::string out = "\"";
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative, pass the test
    // for control characters and index hex out of range.
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Control characters without a short escape become two hex digits, high half first:
            // 0x01 gives \x01 and 0x7f gives \x7f. Bytes from 0x80 up are written as they are.
            if (c < 0x20 || c == 0x7f) {
                static const char hex[] = "0123456789abcdef";
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Tells whether text may be written without quotes. forbidden applies anywhere in the text,
// bad_first to its first byte only: as a key, a#b may be plain but #a may not. Empty text, outer
// spaces and control characters always call for quotes.
bool plain_safe(const std::string &text, std::string_view forbidden, std::string_view bad_first)
{
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    if (bad_first.find(text.front()) != std::string_view::npos) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// Picks randomly among spellings that must all read back as the same entries: byte order mark,
// line ends, repeated headers, comments and quoting. The order of the draws is part of what a seed
// means, so moving a coin call changes the text that a known seed produces.
std::string write_entries(const std::vector<Entry> &entries, std::mt19937 &rng)
{
    std::bernoulli_distribution coin(0.5);
    std::string out = coin(rng) ? "\xEF\xBB\xBF" : "";
    const char *eol = coin(rng) ? "\r\n" : "\n";
    const std::string *current = nullptr;
    for (const Entry &e : entries) {
        // A header is required when the group changes and is otherwise repeated at random. current
        // points into entries, which stays unmodified during the loop.
        if (!current || *current != e.group || coin(rng)) {
            const bool plain = coin(rng) && plain_safe(e.group, "]", "\"");
            out += "[" + (plain ? e.group : quote(e.group)) + "]" + eol;
            current = &e.group;
        }
        if (coin(rng)) out += std::string("# comment") + eol;
        out += plain_safe(e.key, "=", "\"[#") && coin(rng) ? e.key : quote(e.key);
        // Without a value the line is the key alone. An empty value fails plain_safe and is
        // written as a pair of quotes, which keeps the two apart.
        if (e.value) {
            // Nothing is forbidden inside a plain value except control characters, so equals
            // signs, brackets and # inside one must be read literally.
            const bool plain = coin(rng) && plain_safe(*e.value, "", "\"");
            out += " = " + (plain ? *e.value : quote(*e.value));
        }
        out += eol;
    }
    return out;
}

std::string random_text(std::mt19937 &rng, std::size_t min_length)
{
    std::uniform_int_distribution<std::size_t> length(min_length, 24);
    // Zero is left out because the parser hands over C strings, which would end there.
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> pick(0, 3);
    // The last two bytes form one UTF-8 character but are picked separately, so broken sequences
    // occur as well.
    static const std::string_view specials = " \t\n\r\"\\#=[]\xc3\xa9";
    std::string out;
    for (std::size_t n = length(rng); out.size() < n;) {
        // Lean towards the bytes that the syntax treats specially.
        if (pick(rng) == 0)
            out += specials[std::uniform_int_distribution<std::size_t>(0, specials.size() - 1)(rng)];
        else
            out += static_cast<char>(byte(rng));
    }
    return out;
}

TEST(ParserRoundTrip, RandomEntriesReadBackExactly)
{
    const char *env = std::getenv("MORVANE_TEST_SEED");
    // The fixed default makes ordinary runs repeatable. Failure messages print the seed and round,
    // and setting the variable to that seed replays the same texts.
    const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261223u;
    std::mt19937 rng(seed);
    TempDir dir;
    for (int round = 0; round < 300; ++round) {
        std::vector<Entry> entries;
        std::vector<std::string> groups;
        // Zero entries is a valid round: the text is then empty or just a byte order mark and must
        // still load.
        const int n = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int i = 0; i < n; ++i) {
            // A new group joins the pool about three times in ten; otherwise an earlier one is
            // reused, so groups also return after others came between. Groups and keys have at
            // least one byte, values may have none.
            if (groups.empty() || std::bernoulli_distribution(0.3)(rng)) groups.push_back(random_text(rng, 1));
            const std::string &group =
                groups[std::uniform_int_distribution<std::size_t>(0, groups.size() - 1)(rng)];
            std::optional<std::string> value;
            if (!std::bernoulli_distribution(0.2)(rng)) value = random_text(rng, 0);
            entries.push_back({group, random_text(rng, 1), value});
        }
        const std::string text = write_entries(entries, rng);
        const std::string path = dir.write("round.conf", text);
        Parser parser(quarnparser_new());
        ASSERT_NE(quarnparser_load_cfg(parser.get(), path.c_str()), 0)
            << quarnparser_get_error(parser.get()) << "\nseed " << seed << ", round " << round
            << "\n" << testing::PrintToString(text);
        ASSERT_EQ(drain(parser.get()), entries) << "seed " << seed << ", round " << round << "\n"
                                                << testing::PrintToString(text);
    }
}

}  // namespace
