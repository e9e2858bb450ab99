// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's archive dumps as trees: every member's index read once into a
// tree of names, the prior file's data in memory, nothing written to disk,
// and every budget counted as it goes.

#include "archive_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace morvane::report {

namespace {

// How much of a member's start tells whether it is an archive: tar's magic
// stands at 257.
constexpr std::size_t magic_bytes = 512;


// A buffer for one chunk of a stream, left uninitialised: zeroing each of a
// dump's buffers cost the survey a tenth of its instructions.
struct Chunk {
    static constexpr std::size_t bytes = 65536;
    char *data() { return memory.get(); }
    static constexpr std::size_t size() { return bytes; }
    std::unique_ptr<char[]> memory = std::make_unique_for_overwrite<char[]>(bytes);
};

// Bytes as they come, one chunk at a time: a file, a member of an outer
// archive, or a decompressed stream. pull gives the next chunk, 0 at the
// end, or -1 with error() saying why.
class Stream {
public:
    virtual ~Stream() = default;
    virtual la_ssize_t pull(const void **data) = 0;
    const std::string &error() const { return error_; }

protected:
    std::string error_;
};

// The dump's file from its start, at an offset of its own: each pass over
// it reads the one descriptor again.
class FileStream final : public Stream {
public:
    explicit FileStream(const ReadFile &file) : file_(file) {}
    la_ssize_t pull(const void **data) override
    {
        const ssize_t n = file_.read_at(buffer_.data(), buffer_.size(), offset_);
        if (n < 0) error_ = std::strerror(errno);
        if (n > 0) offset_ += static_cast<std::uint64_t>(n);
        *data = buffer_.data();
        return n;
    }

private:
    const ReadFile &file_;
    std::uint64_t offset_ = 0;
    Chunk buffer_;
};

// A stream whose first bytes are looked at before it is read: they are
// given again first.
class Peeked final : public Stream {
public:
    Peeked(Stream &inner, std::size_t want) : inner_(inner)
    {
        while (head_.size() < want) {
            const void *data = nullptr;
            const la_ssize_t n = inner_.pull(&data);
            if (n < 0) {
                failed_ = true;
                error_ = inner_.error();
                return;
            }
            if (n == 0) {
                ended_ = true;
                return;
            }
            head_.append(static_cast<const char *>(data), static_cast<std::size_t>(n));
        }
    }
    const std::string &head() const { return head_; }
    bool failed() const { return failed_; }
    la_ssize_t pull(const void **data) override
    {
        if (!given_) {
            given_ = true;
            if (!head_.empty()) {
                *data = head_.data();
                return static_cast<la_ssize_t>(head_.size());
            }
        }
        if (ended_) return 0;
        const la_ssize_t n = inner_.pull(data);
        if (n < 0) error_ = inner_.error();
        return n;
    }

private:
    Stream &inner_;
    std::string head_;
    bool given_ = false, ended_ = false, failed_ = false;
};

// gzip through zlib, with each member's CRC and length checked as
// gzip -t checks them; libarchive's own reader of gzip checks neither.
// Members follow one another, as gzip writes a file it appended to; zeros
// after the last are padding, anything else is damage.
//
// zlib's CRC-32 cost half as much as inflating the survey's dumps, and
// libdeflate's is three times faster: zlib checks only a member's header,
// the data's CRC and length are checked here. zlib's checks are kept
// exactly: the CRC is compared as soon as zlib has read the trailer's first
// four bytes, the length once it has read the last four, each within the
// same call of pull that zlib would have failed in. zlib is asked to stop at each block's
// end (Z_BLOCK), which tells where the deflate data ends and the trailer
// begins; a pull still ends only where inflate with Z_NO_FLUSH would, so
// that the chunks given out are the same.
class GzipStream final : public Stream {
public:
    explicit GzipStream(Stream &inner) : inner_(inner)
    {
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
        if (!ok_) error_ = "gzip: cannot start zlib";
    }
    ~GzipStream() override
    {
        if (ok_) inflateEnd(&z_);
    }
    GzipStream(const GzipStream &) = delete;
    GzipStream &operator=(const GzipStream &) = delete;
    la_ssize_t pull(const void **data) override
    {
        if (!ok_) return -1;
        *data = buffer_.data();
        z_.next_out = reinterpret_cast<Bytef *>(buffer_.data());
        z_.avail_out = static_cast<uInt>(buffer_.size());
        while (z_.avail_out == buffer_.size()) {
            if (z_.avail_in == 0 && !ended_) {
                const void *in = nullptr;
                const la_ssize_t n = inner_.pull(&in);
                if (n < 0) return fail(inner_.error());
                if (n == 0) ended_ = true;
                z_.next_in = static_cast<Bytef *>(const_cast<void *>(in));
                z_.avail_in = static_cast<uInt>(n);
            }
            if (between_) {
                // After a member: another, padding, or the end.
                while (z_.avail_in > 0 && *z_.next_in == 0) {
                    ++z_.next_in;
                    --z_.avail_in;
                    padded_ = true;
                }
                if (z_.avail_in == 0) {
                    if (ended_) return 0;
                    continue;
                }
                if (padded_ || *z_.next_in != 0x1f) return fail("damaged gzip data: trailing garbage after the compressed data");
                between_ = false;
                inflateReset(&z_);
                member_ = Member{};
                inflateValidate(&z_, 1);
            }
            if (z_.avail_in == 0 && ended_) return fail("truncated gzip input");
            int r;
            // One inflate with Z_NO_FLUSH, in calls that stop at each
            // block's end on the way: on from there, it goes as far as
            // Z_NO_FLUSH goes, through what needs no output.
            do {
                const Bytef *in = z_.next_in, *out = z_.next_out;
                r = inflate(&z_, Z_BLOCK);
                if (!follow(in, out, r)) return -1;
            } while (r == Z_OK && (z_.data_type & 128));
            if (r == Z_STREAM_END) {
                between_ = true;
            } else if (r != Z_OK && !(r == Z_BUF_ERROR && z_.avail_in == 0)) {
                return fail(std::string("damaged gzip data: ") + (z_.msg ? z_.msg : "invalid compressed data"));
            }
        }
        return static_cast<la_ssize_t>(buffer_.size() - z_.avail_out);
    }

private:
    // What zlib no longer checks of the current member.
    struct Member {
        bool header_read = false;  // zlib's own check of the data is off
        bool in_trailer = false;   // the deflate data has ended
        bool crc_checked = false;
        std::uint32_t crc = 0, length = 0;  // of the data, mod 2^32
        unsigned char trailer[8]{};
        unsigned trailer_read = 0;
    };

    // Follows one call of inflate that read from in and wrote from out and
    // returned r: the data's CRC and length, and the trailer as zlib reads
    // it, failing where zlib's own check would have.
    bool follow(const Bytef *in, const Bytef *out, int r)
    {
        const std::size_t read = static_cast<std::size_t>(z_.next_in - in);
        const std::size_t wrote = static_cast<std::size_t>(z_.next_out - out);
        if (member_.in_trailer) {
            const std::size_t take = std::min<std::size_t>(read, 8 - member_.trailer_read);
            std::memcpy(member_.trailer + member_.trailer_read, in, take);
            member_.trailer_read += static_cast<unsigned>(take);
        } else if (member_.header_read && wrote > 0) {
            member_.crc = static_cast<std::uint32_t>(libdeflate_crc32(member_.crc, out, wrote));
            member_.length += static_cast<std::uint32_t>(wrote);
        }
        if (r != Z_OK && r != Z_STREAM_END) return true;
        // A stop at a block boundary: the first comes after the header,
        // which zlib has checked, the one after the last block before the
        // trailer.
        if (!member_.header_read && (z_.data_type & 128)) {
            member_.header_read = true;
            inflateValidate(&z_, 0);
        } else if ((z_.data_type & (128 | 64)) == (128 | 64)) {
            // zlib takes input a byte at a time as a code needs it, so it
            // holds less than a byte here: the trailer begins at next_in.
            member_.in_trailer = true;
        }
        if (member_.in_trailer && !member_.crc_checked && member_.trailer_read >= 4) {
            member_.crc_checked = true;
            if (le32(member_.trailer) != member_.crc) {
                fail("damaged gzip data: incorrect data check");
                return false;
            }
        }
        if (r == Z_STREAM_END && (member_.trailer_read < 8 || le32(member_.trailer + 4) != member_.length)) {
            fail("damaged gzip data: incorrect length check");
            return false;
        }
        return true;
    }
    static std::uint32_t le32(const unsigned char *p)
    {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    }
    la_ssize_t fail(std::string why)
    {
        error_ = std::move(why);
        return -1;
    }
    Stream &inner_;
    z_stream z_{};
    Chunk buffer_;
    Member member_;
    bool ok_ = false, ended_ = false, between_ = false, padded_ = false;
};

// One of libarchive's in-process filters alone, over a stream: its raw
// format gives the decompressed bytes, checked to the stream's end.
class FilterStream final : public Stream {
public:
    FilterStream(Stream &inner, int (*support)(archive *), const char *name)
        : inner_(inner), a_(archive_read_new())
    {
        // A filter that this libarchive would run as a program is refused:
        // nothing a dump holds is ever executed.
        if (support(a_) != ARCHIVE_OK) {
            error_ = std::string("compressed with ") + name + ", which this libarchive does not decompress itself";
            return;
        }
        archive_read_support_format_raw(a_);
        archive_entry *entry = nullptr;
        ok_ = archive_read_open(a_, this, nullptr, pull_inner, nullptr) == ARCHIVE_OK &&
              archive_read_next_header(a_, &entry) == ARCHIVE_OK;
        if (!ok_) take_error();
    }
    ~FilterStream() override { archive_read_free(a_); }
    FilterStream(const FilterStream &) = delete;
    FilterStream &operator=(const FilterStream &) = delete;
    la_ssize_t pull(const void **data) override
    {
        if (!ok_) return -1;
        *data = buffer_.data();
        const la_ssize_t n = archive_read_data(a_, buffer_.data(), buffer_.size());
        if (n < 0) take_error();
        return n < 0 ? -1 : n;
    }

private:
    static la_ssize_t pull_inner(archive *a, void *self, const void **data)
    {
        auto *stream = static_cast<FilterStream *>(self);
        const la_ssize_t n = stream->inner_.pull(data);
        if (n < 0) archive_set_error(a, EIO, "%s", stream->inner_.error().c_str());
        return n < 0 ? ARCHIVE_FATAL : n;
    }
    void take_error()
    {
        const char *e = archive_error_string(a_);
        error_ = e ? e : "unreadable compressed data";
    }
    Stream &inner_;
    archive *a_;
    Chunk buffer_;
    bool ok_ = false;
};

// The compressions a dump comes in, by their first bytes: those read in
// process, and those named only to be refused, which libarchive would hand
// to a program from PATH (lzop, lrzip, grzip) or which dumps never use.
struct Compression {
    std::string_view magic;
    const char *name;
    int (*support)(archive *);  // libarchive's in-process filter, or none
    bool read;                  // read in process (gzip by zlib)
};
constexpr Compression compressions[] = {
    {"\x1f\x8b", "gzip", nullptr, true},
    {"BZh", "bzip2", archive_read_support_filter_bzip2, true},
    {"\xfd" "7zXZ\0", "xz", archive_read_support_filter_xz, true},
    {"\x5d\0\0", "lzma", archive_read_support_filter_lzma, true},
    {"\x28\xb5\x2f\xfd", "zstd", archive_read_support_filter_zstd, true},
    {"\x04\x22\x4d\x18", "lz4", archive_read_support_filter_lz4, true},
    {"\x02\x21\x4c\x18", "lz4", archive_read_support_filter_lz4, true},
    {"\x1f\x9d", "compress", archive_read_support_filter_compress, true},
    {"LZIP", "lzip", nullptr, false},
    {"\x89LZO\0\r\n\x1a\n", "lzop", nullptr, false},
    {"LRZI", "lrzip", nullptr, false},
    {"GRZipII", "grzip", nullptr, false},
    {"\xed\xab\xee\xdb", "rpm", nullptr, false},
};
constexpr std::size_t longest_magic = 13;

const Compression *compression_of(std::string_view head)
{
    for (const Compression &c : compressions)
        if (head.substr(0, c.magic.size()) == c.magic) return &c;
    return nullptr;
}

// Whether data starts as lzma's header does: its properties, a dictionary
// of a size that lzma writes (2^n or 3 * 2^(n-1), 4 KiB to 1 GiB), and a
// size that is unknown (all ones) or below 2^40, as libarchive's own test
// takes it.
bool lzma_magic(std::string_view data)
{
    if (data.size() < 13 || data[0] != '\x5d') return false;
    std::uint64_t dict = 0, size = 0;
    for (int i = 4; i >= 1; --i) dict = (dict << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    for (int i = 12; i >= 5; --i) size = (size << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    const bool power = dict >= 4096 && dict <= (1u << 30) && ((dict & (dict - 1)) == 0 || ((dict / 3) & (dict / 3 - 1)) == 0);
    return power && (size == ~std::uint64_t(0) || size < (std::uint64_t(1) << 40));
}

// Whether data starts as an archive or a compressed stream does (lzma's
// start, three common bytes, only with the rest of its header).
bool archive_magic(std::string_view data)
{
    static constexpr std::string_view starts[] = {
        "PK\x03\x04", "PK\x05\x06", "070701", "070702", "070707", "\xc7\x71", "\x71\xc7",
    };
    for (const std::string_view start : starts)
        if (data.substr(0, start.size()) == start) return true;
    if (const Compression *c = compression_of(data); c && (std::strcmp(c->name, "lzma") != 0 || lzma_magic(data)))
        return true;
    return data.size() >= 262 && data.substr(257, 5) == "ustar";
}

// A cpio stream read as GNU cpio reads it, header by header to the
// trailer, beside libarchive: libarchive takes a header it cannot read for
// the archive's end or passes over it to the next, and checks none of the
// crc format's sums. newc, crc and odc; anything else is left to libarchive.
class CpioCheck {
public:
    // The stream's next bytes; false once it is damaged, error() says how.
    bool take(const char *p, std::size_t n)
    {
        while (n > 0 && error_.empty() && !done_) {
            if (state_ == State::data) {
                const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(need_, n));
                if (crc_)
                    for (std::size_t i = 0; i < k && left_ > 0; ++i, --left_) sum_ += static_cast<unsigned char>(p[i]);
                need_ -= k;
                offset_ += k;
                p += k;
                n -= k;
                if (need_ == 0) end_member();
                continue;
            }
            head_.push_back(*p++);
            --n;
            ++offset_;
            step();
        }
        return error_.empty();
    }
    // At the stream's end: false if the trailer was never reached.
    bool finish()
    {
        if (error_.empty() && !done_) error_ = "truncated cpio archive: it ends before its trailer";
        return error_.empty();
    }
    const std::string &error() const { return error_; }
    // The members before the trailer.
    std::uint64_t members() const { return members_; }

private:
    enum class State { header, name, data };
    // Reads a field of digits in base; nothing if one is no digit.
    std::optional<std::uint64_t> field(std::size_t at, std::size_t width, int base) const
    {
        std::uint64_t v = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            const char c = head_[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
            if (d >= base) return std::nullopt;
            v = v * std::uint64_t(base) + std::uint64_t(d);
        }
        return v;
    }
    void damaged(const std::string &what)
    {
        error_ = "damaged cpio archive: " + what + " at byte " + std::to_string(start_);
    }
    void step()
    {
        if (state_ == State::header) {
            if (head_.size() == 6) {
                odc_ = head_ == "070707";
                crc_ = head_ == "070702";
                if (!odc_ && !crc_ && head_ != "070701") return damaged("no header");
            }
            const std::size_t size = odc_ ? 76 : 110;
            if (head_.size() < size) return;
            const auto names = odc_ ? field(59, 6, 8) : field(94, 8, 16);
            const auto bytes = odc_ ? field(65, 11, 8) : field(54, 8, 16);
            const auto check = odc_ ? std::optional<std::uint64_t>(0) : field(102, 8, 16);
            // Every field, as GNU cpio reads each: odc's in octal, of which
            // the mtime and the size have 11 digits; newc's 13 in hex.
            static constexpr std::size_t odc_widths[] = {6, 6, 6, 6, 6, 6, 6, 11, 6, 11};
            bool digits = true;
            std::size_t at = 6;
            for (std::size_t i = 0; i < (odc_ ? 10 : 13); ++i) {
                const std::size_t width = odc_ ? odc_widths[i] : 8;
                digits = digits && field(at, width, odc_ ? 8 : 16).has_value();
                at += width;
            }
            if (!digits || !names || !bytes || !check) return damaged("a header with a malformed number");
            if (*names == 0 || *names > length_budget.most + 1) return damaged("a header with a name of no length");
            names_ = *names;
            size_ = *bytes;
            check_ = *check;
            state_ = State::name;
            return;
        }
        // The name, then what pads the header and the name to 4 bytes.
        const std::size_t header = odc_ ? 76 : 110;
        const std::size_t padded = odc_ ? header + names_ : (header + names_ + 3) / 4 * 4;
        if (head_.size() < padded) return;
        trailer_ = head_.compare(header, names_, std::string("TRAILER!!!\0", 11)) == 0;
        need_ = odc_ ? size_ : (size_ + 3) / 4 * 4;
        left_ = size_;
        sum_ = 0;
        state_ = State::data;
        if (need_ == 0) end_member();
    }
    void end_member()
    {
        if (crc_ && (sum_ & 0xffffffffu) != check_) return damaged("a member whose data does not add up to its sum");
        if (trailer_) done_ = true;
        else ++members_;
        head_.clear();
        state_ = State::header;
        start_ = offset_;
    }

    State state_ = State::header;
    std::string head_;
    bool odc_ = false, crc_ = false, trailer_ = false, done_ = false;
    std::uint64_t names_ = 0, size_ = 0, check_ = 0, need_ = 0, left_ = 0, sum_ = 0, offset_ = 0, start_ = 0;
    std::uint64_t members_ = 0;
    std::string error_;
};

// Bytes of a whole zip at an offset: a file's, or a zip read into memory.
struct BytesAt {
    virtual ~BytesAt() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes at offset; fewer at the end.
    virtual std::string at(std::uint64_t offset, std::size_t n) const = 0;
};
struct MemoryAt final : BytesAt {
    explicit MemoryAt(const std::string &data) : data(data) {}
    std::uint64_t size() const override { return data.size(); }
    std::string at(std::uint64_t offset, std::size_t n) const override
    {
        return offset < data.size() ? data.substr(offset, n) : std::string();
    }
    const std::string &data;
};
struct FileAt final : BytesAt {
    explicit FileAt(const ReadFile &file) : file(file)
    {
        struct stat st;
        if (fstat(file.fd(), &st) == 0) bytes = std::uint64_t(st.st_size);
    }
    std::uint64_t size() const override { return bytes; }
    std::string at(std::uint64_t offset, std::size_t n) const override
    {
        std::string out(n, '\0');
        const ssize_t got = file.read_at(out.data(), n, offset);
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
    const ReadFile &file;
    std::uint64_t bytes = 0;
};

std::uint32_t le(const std::string &b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// libarchive reads a zip's link target without checking its CRC, which
// unzip checks: the message for a link at dir's entry p whose target does
// not match it, or empty.
std::string zip_link_damaged(const BytesAt &zip, const std::string &dir, std::size_t p, std::uint32_t local,
                             std::size_t local_extra, const std::string &name)
{
    const std::uint32_t mode = le(dir, p + 38, 4) >> 16;
    if (static_cast<unsigned char>(dir[p + 5]) != 3 || (mode & S_IFMT) != S_IFLNK) return {};
    const std::uint32_t method = le(dir, p + 10, 2), crc = le(dir, p + 16, 4);
    const std::uint32_t stored = le(dir, p + 20, 4), size = le(dir, p + 24, 4);
    if (size > length_budget.most || stored > 2 * length_budget.most || (method != 0 && method != 8)) return {};
    const std::string data = zip.at(std::uint64_t(local) + 30 + name.size() + local_extra, stored);
    std::string target(size, '\0');
    if (method == 0) {
        target = data;
    } else {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) return {};
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef *>(target.data());
        z.avail_out = static_cast<uInt>(target.size());
        const int r = inflate(&z, Z_FINISH);
        inflateEnd(&z);
        if (r != Z_STREAM_END) target.clear();
    }
    const uLong sum = crc32(0L, reinterpret_cast<const Bytef *>(target.data()), static_cast<uInt>(target.size()));
    if (target.size() == size && sum == crc) return {};
    return "damaged zip: the link " + quoted_text(name) + " does not match its CRC";
}

// A zip's members are named twice, in their local headers and in the
// central directory. libarchive takes the local names, unzip the central
// ones: a zip whose two differ unpacks other than it reads, and is damage.
// The message, or empty when the names agree or the directory is not one
// this check reads (zip64, none found), which libarchive then judges.
std::string zip_names_differ(const BytesAt &zip)
{
    const std::uint64_t size = zip.size();
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
    const std::string end = zip.at(size - tail, tail);
    const std::size_t eocd = end.rfind(std::string("PK\5\6", 4));
    if (eocd == std::string::npos || eocd + 22 > end.size()) return {};
    const std::uint32_t count = le(end, eocd + 10, 2), directory_size = le(end, eocd + 12, 4);
    const std::uint32_t offset = le(end, eocd + 16, 4);
    // A directory larger than the file, or than the members' budget
    // allows, is left to libarchive, which refuses it.
    if (count == 0xffff || offset == 0xffffffff || directory_size > size ||
        std::uint64_t(directory_size) > members_budget.most * 512)
        return {};
    if (std::uint64_t(offset) + directory_size != size - tail + eocd)
        return "damaged zip: its central directory does not end where its end record begins";
    const std::string dir = zip.at(offset, directory_size);
    std::size_t p = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
        // unzip finds each member where the end of the directory says;
        // libarchive looks around, and may read another zip than unzip.
        if (p + 46 > dir.size() || dir.compare(p, 4, "PK\1\2", 4) != 0)
            return "damaged zip: its central directory does not hold member " + std::to_string(n + 1) +
                   " where its end says";
        const std::size_t name_size = le(dir, p + 28, 2);
        const std::size_t skip = name_size + le(dir, p + 30, 2) + le(dir, p + 32, 2);
        const std::uint32_t local = le(dir, p + 42, 4);
        if (p + 46 + name_size > dir.size() || local == 0xffffffff) return {};
        const std::string central = dir.substr(p + 46, name_size);
        const std::string header = zip.at(local, 30 + name_size);
        if (header.size() < 30 || header.compare(0, 4, "PK\3\4", 4) != 0 || le(header, 26, 2) != name_size ||
            header.compare(30, std::string::npos, central) != 0) {
            const std::string named = header.size() >= 30 ? header.substr(30) : std::string();
            return "damaged zip: member " + std::to_string(n + 1) + " is " + quoted_text(central) +
                   " in the central directory, " + quoted_text(named) + " in its own header";
        }
        // unzip takes a member's method and encryption from the central
        // directory and checks its data against its own header's CRC
        // (where no descriptor follows the data); libarchive the other way.
        // Stored and deflated, as dumps are made; libarchive takes some
        // other numbers for deflate, which unzip refuses.
        if (const std::uint32_t method = le(dir, p + 10, 2); method != 0 && method != 8)
            return "damaged zip: member " + std::to_string(n + 1) + " " + quoted_text(central) +
                   " says compression method " + std::to_string(method) + ", which the survey does not read";
        const char *differs = nullptr;
        if (le(header, 8, 2) != le(dir, p + 10, 2)) differs = "compression method";
        else if ((le(header, 6, 2) ^ le(dir, p + 8, 2)) & 1) differs = "encryption";
        else if (le(header, 4, 2) != le(dir, p + 6, 2)) differs = "version needed to extract";
        else if (!(le(header, 6, 2) & 8) && le(header, 14, 4) != le(dir, p + 16, 4)) differs = "CRC";
        if (differs)
            return "damaged zip: member " + std::to_string(n + 1) + " " + quoted_text(central) + " has another " +
                   differs + " in its own header than in the central directory";
        if (const std::string why = zip_link_damaged(zip, dir, p, local, le(header, 28, 2), central); !why.empty())
            return why;
        p += 46 + skip;
    }
    return {};
}

// An archive opened for reading: a file, or the archive that is one entry
// of an outer one, read from the outer's data as it comes; decompressed in
// process (gzip, bzip2, xz, lzma, zstd, lz4, compress), any other
// compression refused by name, and the formats dumps come in. It counts the
// bytes decompression yields, its outers' among them.
class Reader {
public:
    // entries: the entry of each outer archive on the way, outermost first.
    Reader(const ReadFile &file, const std::vector<std::uint64_t> &entries) : a_(archive_read_new())
    {
        archive_read_support_format_tar(a_);
        archive_read_support_format_gnutar(a_);
        archive_read_support_format_cpio(a_);
        if (entries.empty()) {
            raw_ = std::make_unique<FileStream>(file);
        } else {
            outer_ = std::make_unique<Reader>(file, std::vector<std::uint64_t>(entries.begin(), entries.end() - 1));
            if (!outer_->ok_) return;
            archive_entry *e = nullptr;
            // To the entry, through the outer archive's; a failure on the
            // way is the outer's, and says so.
            for (std::uint64_t n = 0;; ++n) {
                const int r = archive_read_next_header(outer_->a_, &e);
                if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || (n < entries.back() && !outer_->skip())) {
                    outer_->ok_ = false;
                    return;
                }
                if (n == entries.back()) break;
            }
            raw_ = std::make_unique<EntryStream>(*outer_);
        }
        peeked_ = std::make_unique<Peeked>(*raw_, longest_magic);
        if (peeked_->failed()) {
            error_ = peeked_->error();
            return;
        }
        if (peeked_->head().empty()) {
            empty_ = true;
            error_ = "empty file";
            return;
        }
        top_ = peeked_.get();
        if (const Compression *c = compression_of(peeked_->head())) {
            if (!c->read) {
                error_ = std::string("compressed with ") + c->name + ", which the survey does not read";
                return;
            }
            if (c->support) {
                filter_ = std::make_unique<FilterStream>(*peeked_, c->support, c->name);
            } else {
                filter_ = std::make_unique<GzipStream>(*peeked_);
            }
            top_ = filter_.get();
            filtered_ = true;
        }
        // A zip file as it is is read by its central directory, as unzip
        // reads it, seeking in the file.
        if (entries.empty() && !filtered_ && peeked_->head().rfind("PK", 0) == 0) {
            FileAt at(file);
            if (!(error_ = zip_names_differ(at)).empty()) return;
            peeked_.reset();
            raw_.reset();
            read_zip();
            seekable_ = std::make_unique<Seekable>(file, at.size());
            archive_read_set_callback_data(a_, seekable_.get());
            archive_read_set_read_callback(a_, Seekable::read);
            archive_read_set_skip_callback(a_, Seekable::skip);
            archive_read_set_seek_callback(a_, Seekable::seek);
            ok_ = archive_read_open1(a_) == ARCHIVE_OK;
            return;
        }
        // A zip in a stream (compressed, or inside another archive) is read
        // whole first: only its central directory tells a link from a file,
        // and it comes last.
        inner_peek_ = std::make_unique<Peeked>(*top_, 6);
        top_ = inner_peek_.get();
        if (inner_peek_->failed()) {
            stream_failed_ = true;
            return;
        }
        if (inner_peek_->head().rfind("PK", 0) == 0) {
            const void *data = nullptr;
            la_ssize_t n;
            while ((n = top_->pull(&data)) > 0) {
                if (spool_.size() + static_cast<std::size_t>(n) > zip_budget.most) {
                    error_ = budget_met(zip_budget, spool_.size() + static_cast<std::size_t>(n));
                    return;
                }
                spool_.append(static_cast<const char *>(data), static_cast<std::size_t>(n));
            }
            if (n < 0) {
                stream_failed_ = true;
                return;
            }
            filtered_ = false;
            MemoryAt at{spool_};
            if (!(error_ = zip_names_differ(at)).empty()) return;
            read_zip();
            ok_ = archive_read_open_memory(a_, spool_.data(), spool_.size()) == ARCHIVE_OK;
            return;
        }
        const std::string head = inner_peek_->head().substr(0, 6);
        if (head == "070701" || head == "070702" || head == "070707") cpio_ = std::make_unique<CpioCheck>();
        streamed_ = true;
        ok_ = archive_read_open(a_, this, nullptr, pull, nullptr) == ARCHIVE_OK;
    }
    ~Reader() { archive_read_free(a_); }
    // A zip by its central directory alone, as unzip reads it: a stream of
    // local headers may say other names and sizes. Only where the bytes
    // begin as a zip's: on a stream, which cannot seek, it never bids, and
    // would cost its setting up for every archive.
    void read_zip() { archive_read_support_format_zip_seekable(a_); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    archive *get() const { return a_; }
    bool ok() const { return ok_; }
    bool empty() const { return empty_; }
    // Whether the bytes failed (damaged, truncated, unreadable), not the
    // archive made of them.
    bool stream_failed() const { return stream_failed_ || (outer_ && !outer_->ok_); }
    std::string error() const
    {
        if (outer_ && !outer_->ok_) return outer_->error();
        if (!error_.empty()) return error_;
        if (stream_failed_) return stream_error();
        const char *e = archive_error_string(a_);
        std::string text = e ? e : "unreadable archive";
        // Some of libarchive's messages end in a newline.
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Skips the current member's data; false if that failed, with the
    // reason left for error().
    bool skip() const
    {
        const int r = archive_read_data_skip(a_);
        return r == ARCHIVE_OK || r == ARCHIVE_WARN;
    }
    // Reads what the compressed stream holds past the archive's end, so
    // that its checks (a CRC, a length, its end) are made as gzip -t makes
    // them; false with error() set if they fail.
    bool finish()
    {
        if (!streamed_) return true;
        const void *data = nullptr;
        la_ssize_t n;
        while ((n = next(&data)) > 0) drained_ += static_cast<std::uint64_t>(n);
        if (n == 0 && (!cpio_ || cpio_->finish())) return true;
        error_ = n < 0 ? stream_error() : cpio_->error();
        return false;
    }
    // The members GNU cpio would read, where the archive is a cpio that
    // was read to its end.
    std::optional<std::uint64_t> cpio_members() const
    {
        return cpio_ ? std::optional<std::uint64_t>(cpio_->members()) : std::nullopt;
    }
    std::uint64_t decompressed() const
    {
        const la_int64_t stream = archive_filter_count(a_) > 0 ? archive_filter_bytes(a_, 0) : 0;
        return std::uint64_t(std::max<la_int64_t>(stream, 0)) + drained_ + inflated_ +
               (outer_ ? outer_->decompressed() : 0);
    }
    // The current member's data, as archive_read_data gives it.
    la_ssize_t read(void *buffer, std::size_t size)
    {
        const la_ssize_t n = archive_read_data(a_, buffer, size);
        // Zip compresses each member itself, past the stream's count.
        if (n > 0 && (archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) inflated_ += n;
        return n;
    }

private:
    // A file read by offset, as libarchive reads a file it opened itself,
    // in its words: seeks and skips move the offset, and a read past the
    // end gives 0.
    struct Seekable {
        Seekable(const ReadFile &file, std::uint64_t size) : file(file), size(static_cast<la_int64_t>(size)) {}
        static la_ssize_t read(archive *a, void *self, const void **data)
        {
            auto *file = static_cast<Seekable *>(self);
            const ssize_t n =
                file->file.read_at(file->buffer.data(), file->buffer.size(), static_cast<std::uint64_t>(file->offset));
            if (n < 0) {
                archive_set_error(a, errno, "Error reading '%s'", file->file.name().c_str());
                return ARCHIVE_FATAL;
            }
            file->offset += n;
            *data = file->buffer.data();
            return n;
        }
        static la_int64_t skip(archive *, void *self, la_int64_t request)
        {
            auto *file = static_cast<Seekable *>(self);
            file->offset += request;
            return request;
        }
        static la_int64_t seek(archive *a, void *self, la_int64_t offset, int whence)
        {
            auto *file = static_cast<Seekable *>(self);
            const la_int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? file->offset + offset
                                                                                   : file->size + offset;
            if (to < 0) {
                archive_set_error(a, EINVAL, "Error seeking in '%s'", file->file.name().c_str());
                return ARCHIVE_FATAL;
            }
            file->offset = to;
            return to;
        }
        const ReadFile &file;
        la_int64_t size, offset = 0;
        Chunk buffer;
    };

    // The data of the outer archive's current member.
    class EntryStream final : public Stream {
    public:
        explicit EntryStream(Reader &outer) : outer_(outer) {}
        la_ssize_t pull(const void **data) override
        {
            const la_ssize_t n = outer_.read(buffer_.data(), buffer_.size());
            if (n < 0) error_ = outer_.error();
            *data = buffer_.data();
            return n < 0 ? -1 : n;
        }

    private:
        Reader &outer_;
        Chunk buffer_;
    };

    // The stream's next bytes, checked as GNU cpio reads them where the
    // archive is a cpio; -1 with top_'s error, or cpio_'s, set.
    la_ssize_t next(const void **data)
    {
        const la_ssize_t n = top_->pull(data);
        if (n > 0 && cpio_ && !cpio_->take(static_cast<const char *>(*data), static_cast<std::size_t>(n))) {
            cpio_failed_ = true;
            return -1;
        }
        return n;
    }
    static la_ssize_t pull(archive *a, void *self, const void **data)
    {
        auto *reader = static_cast<Reader *>(self);
        const la_ssize_t n = reader->next(data);
        if (n < 0) {
            reader->stream_failed_ = true;
            archive_set_error(a, EIO, "%s", reader->stream_error().c_str());
        }
        return n < 0 ? ARCHIVE_FATAL : n;
    }
    std::string stream_error() const { return cpio_failed_ ? cpio_->error() : top_->error(); }

    archive *a_;
    bool ok_ = false, empty_ = false, filtered_ = false, stream_failed_ = false, streamed_ = false,
         cpio_failed_ = false;
    std::unique_ptr<CpioCheck> cpio_;
    std::string error_;
    std::uint64_t inflated_ = 0, drained_ = 0;
    std::unique_ptr<Reader> outer_;
    std::unique_ptr<Stream> raw_, filter_;
    std::unique_ptr<Peeked> peeked_, inner_peek_;
    std::unique_ptr<Seekable> seekable_;  // a zip file as it is
    std::string spool_;  // a zip in a stream, read whole
    Stream *top_ = nullptr;
};

// One name of the tree: a member, or a directory that members' paths
// imply.
struct Node {
    std::string name;
    std::uint32_t parent = 0;
    char type = 0;              // as Tree::type; 0 for a directory only implied
    std::uint32_t content = 0;  // its Content; hard links share one
};

// What the names of one link set share: the type, and the archive's entry
// that holds the data (in cpio's newc, the last name's).
struct Content {
    std::uint64_t entry = 0;
    std::int64_t size = 0;
};

// What a name is looked up by: its directory's node and itself.
struct ChildKey {
    std::uint32_t parent;
    std::string_view name;
};

// The members of an archive in a tree of names: each name once, below its
// directory, so that a path costs its own length to look up or to walk, and
// a hard link costs a node, not a copy.
class Archive final : public ArchiveTree {
public:
    Archive(std::shared_ptr<const ReadFile> file, std::vector<std::uint64_t> entries, std::string shown,
            std::size_t max_member_size, std::uint64_t members_before, std::uint64_t bytes_before)
        : file_(std::move(file)), entries_(std::move(entries)), shown_(std::move(shown)), max_member_size(max_member_size),
          members_before_(members_before), bytes_before_(bytes_before)
    {
    }

    // Reads the archive's index, and the data of each member named
    // streamprofile.conf at a layout's place. False with error set if it is
    // no archive libarchive reads (not_archive then true), it is damaged, or
    // it meets a budget.
    bool load(std::string *error, bool *not_archive)
    {
        *not_archive = false;
        Reader reader(*file_, entries_);
        // libarchive keeps its error codes private; this text is what it
        // has said of every file it recognises as nothing.
        auto unrecognised = [&reader] { return reader.error().find("Unrecognized archive format") != std::string::npos; };
        auto say = [&reader, error, not_archive, &unrecognised](bool first) {
            *not_archive = reader.empty() || (first && !reader.stream_failed() && unrecognised());
            *error = *not_archive && !reader.empty() ? "not an archive libarchive reads: " + reader.error()
                                                     : reader.error();
        };
        if (!reader.ok()) {
            say(true);
            return false;
        }
        for (std::uint64_t number = 0;; ++number) {
            archive_entry *entry = nullptr;
            const int r = archive_read_next_header(reader.get(), &entry);
            if (r == ARCHIVE_EOF) break;
            // cpio's reader passes over a header it cannot read, with a
            // warning, to the next that it can: what GNU cpio reads there
            // is not what it skipped.
            if (r == ARCHIVE_WARN) {
                const char *e = archive_error_string(reader.get());
                if (e && std::strncmp(e, "Skipped", 7) == 0) {
                    *error = std::string("damaged archive: ") + e;
                    return false;
                }
            }
            // A header that does not add up (ARCHIVE_RETRY) is damage too:
            // what follows it cannot be trusted.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                say(number == 0);
                // libarchive leaves some damage without words.
                if (!archive_error_string(reader.get()) && !reader.stream_failed())
                    *error = "damaged archive: the header of member " + std::to_string(number + 1) + " does not read";
                return false;
            }
            members_ = members_before_ + number + 1;
            if (members_ > members_budget.most) {
                *error = budget_met(members_budget, members_);
                return false;
            }
            if (!within_bytes(reader.decompressed(), error)) return false;
            const char *raw = archive_entry_pathname(entry);
            if (!check_path(raw, error)) return false;
            const std::optional<std::string> path = normalise(raw);
            if (!path) {
                if (!pass_over(reader, entry, error)) return false;
                continue;
            }
            char type = 'o';
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG: type = 'f'; break;
            case AE_IFDIR: type = 'd'; break;
            case AE_IFLNK: type = 'l'; break;
            default:
                // unzip writes a file for a member of any other type, and
                // libarchive gives none of its data: what unzip would
                // write cannot be read here.
                if ((archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
                    char mode[16];
                    std::snprintf(mode, sizeof mode, "%06o", unsigned(archive_entry_filetype(entry)));
                    *error = "damaged zip: member " + std::to_string(number + 1) +
                             "'s mode names no file type (" + mode + ")";
                    return false;
                }
                break;
            }
            const char *hardlink = archive_entry_hardlink(entry);
            const char *symlink = type == 'l' ? archive_entry_symlink(entry) : nullptr;
            if (!check_path(hardlink, error) || !check_path(symlink, error)) return false;
            // A hard link shares its target's content, as extraction
            // leaves it: the target's last copy so far, which may be the
            // one this name replaces.
            std::optional<std::uint32_t> linked;
            std::optional<char> linked_type;
            if (hardlink) {
                const std::optional<std::string> to = normalise(hardlink);
                const std::optional<std::uint32_t> target = to ? find(*to) : std::nullopt;
                if (target && nodes_[*target].type != 0 && nodes_[*target].content != 0) {
                    linked = nodes_[*target].content;
                    linked_type = nodes_[*target].type;
                }
            }
            const std::uint32_t node = add(*path);
            archives_.erase(node);
            Node &m = nodes_[node];
            m.type = type;
            const std::int64_t size = archive_entry_size(entry);
            // cpio (newc) keeps a link set's data on one name, the last
            // as cpio writes it, and any one as others may: a link that
            // carries data gives it to every name of its set.
            const bool carries = hardlink && linked && size > 0 &&
                                 (archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_CPIO;
            if (linked) {
                m.content = *linked;
                m.type = *linked_type;
                if (carries) {
                    contents_[*linked] = Content{number, size};
                    data_.erase(*linked);
                }
            } else {
                contents_.push_back(Content{number, size});
                m.content = static_cast<std::uint32_t>(contents_.size() - 1);
                if (hardlink) m.type = 'o';
            }
            if (type == 'l' && !hardlink) targets_[m.content] = symlink ? symlink : "";
            if (hardlink && !(carries && m.type == 'f' && at_layout_place(*path))) {
                if (!pass_over(reader, entry, error)) return false;
            } else if (m.type == 'f' && at_layout_place(*path) && (is_top_layout(*path) || !many_tops_) &&
                       size <= std::int64_t(max_member_size)) {
                // Read now, in the one pass, only where a layout looks:
                // anything else a link reaches is read when asked for.
                auto data = std::make_shared<std::string>();
                // Its size is known: one allocation, not a doubling string.
                data->reserve(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
                const std::uint32_t content = m.content;
                if (!read_data(reader, data.get(), max_member_size, error)) return false;
                const bool top = is_top_layout(*path);
                if (top || note_data_top(*path)) data_[content] = Data{std::move(data), top};
            } else if (type == 'f' && !hardlink) {
                if (!note_if_archive(reader, entry, *path, node, error)) return false;
            } else if (!pass_over(reader, entry, error)) {
                return false;
            }
        }
        if (!reader.finish()) {
            *error = reader.error();
            return false;
        }
        // libarchive ends a cpio early at some headers that GNU cpio reads.
        if (const std::optional<std::uint64_t> all = reader.cpio_members();
            all && *all != members_ - members_before_) {
            *error = "damaged cpio archive: libarchive reads " + std::to_string(members_ - members_before_) +
                     " of its " + std::to_string(*all) + " members";
            return false;
        }
        bytes_ = reader.decompressed();
        return within_bytes(bytes_, error);
    }

    std::vector<std::string> tops() const override
    {
        std::vector<std::string> kept;
        for (const std::uint32_t top : tops_)
            if (!is_junk_at_top(nodes_[top].name, type_of(top))) kept.push_back("/" + nodes_[top].name);
        std::sort(kept.begin(), kept.end());
        return kept;
    }

    std::string only_top_folder() const override
    {
        const std::vector<std::string> kept = tops();
        if (kept.size() != 1 || type(kept.front()) != 'd') return {};
        return kept.front();
    }

    std::size_t named_prior(std::vector<std::string> *found, std::size_t limit) const override
    {
        std::vector<std::string> all;
        for (std::uint32_t n = 1; n < nodes_.size(); ++n) {
            if (nodes_[n].type == 0 || nodes_[n].name != "streamprofile.conf") continue;
            std::string path = path_of(n);
            if (!looked_at(path, only_top_folder())) all.push_back(std::move(path));
        }
        return first_of(std::move(all), found, limit);
    }

    std::size_t archives(std::vector<std::string> *found, std::size_t limit) const override
    {
        std::vector<std::string> all;
        for (const auto &[node, entry] : archives_)
            if (contents_[nodes_[node].content].entry == entry && nodes_[node].type == 'f') all.push_back(path_of(node));
        return first_of(std::move(all), found, limit);
    }

    std::unique_ptr<ArchiveTree> nested(const std::string &path, std::string *error, bool *not_archive) const override
    {
        const std::optional<std::uint32_t> node = find(path);
        if (!node) {
            *error = "no such member";
            return nullptr;
        }
        std::vector<std::uint64_t> entries = entries_;
        entries.push_back(contents_[nodes_[*node].content].entry);
        auto inner = std::make_unique<Archive>(file_, std::move(entries), shown_ + ":" + path.substr(1),
                                               max_member_size, members_, bytes_);
        if (!inner->load(error, not_archive)) return nullptr;
        return inner;
    }

    std::size_t depth() const override { return entries_.size(); }

    char type(const std::string &path) const override
    {
        if (path == "/" || path.empty()) return 'd';
        const std::optional<std::uint32_t> node = find(path);
        if (!node) {
            errno = ENOENT;
            return 0;
        }
        return type_of(*node);
    }

    std::optional<std::string> read_link(const std::string &path) const override
    {
        const std::optional<std::uint32_t> node = find(path);
        if (!node) return std::nullopt;
        return link_of(*node);
    }

    bool open_file(const std::string &path, OpenedFile *file, std::string *why, bool *) const override
    {
        file->shown = shown_ + ":" + path.substr(1);
        const std::uint32_t node = *find(path);
        const Content &m = contents_[nodes_[node].content];
        if (m.size > std::int64_t(max_member_size)) {
            *why = "the prior file is " + std::to_string(m.size) + " bytes, over --max-member-size (" +
                   std::to_string(max_member_size) + ")";
            return false;
        }
        std::string fetched;
        const std::string *data = &fetched;
        if (const auto d = data_.find(nodes_[node].content); d != data_.end()) {
            data = d->second.bytes.get();
        } else if (!fetch(m.entry, &fetched, why)) {
            return false;
        }
        const char *step = nullptr;
        const int fd = memory_file(*data, &step);
        if (fd < 0) {
            *why = std::string(step) + ": " + std::strerror(errno);
            return false;
        }
        file->path = "/proc/self/fd/" + std::to_string(fd);
        return true;
    }

    std::unique_ptr<Cursor> cursor() const override { return std::make_unique<NameCursor>(*this); }

private:
    // A walk through the tree of names: a node, and its parent by the
    // node's own link.
    struct NameCursor : Cursor {
        explicit NameCursor(const Archive &archive) : archive(archive) {}
        char look(const std::string &name) override
        {
            const std::optional<std::uint32_t> child = archive.child(node, name);
            if (!child) {
                errno = ENOENT;
                return 0;
            }
            return archive.type_of(*child);
        }
        std::optional<std::string> link(const std::string &name) override
        {
            const std::optional<std::uint32_t> child = archive.child(node, name);
            return child ? archive.link_of(*child) : std::nullopt;
        }
        bool enter(const std::string &name) override
        {
            const std::optional<std::uint32_t> child = archive.child(node, name);
            if (child) node = *child;
            return child.has_value();
        }
        void up() override { node = archive.nodes_[node].parent; }
        void to_root() override { node = 0; }
        const Archive &archive;
        std::uint32_t node = 0;
    };

    // The data of a member read while indexing, shared by its hard links.
    struct Data {
        std::shared_ptr<const std::string> bytes;
        bool top;  // at a layout's place at the top, not below a folder
    };

    // Hashes a node by its directory and name, and looks one up by them
    // without making a path.
    struct ChildHash {
        using is_transparent = void;
        const std::vector<Node> *nodes;
        std::size_t operator()(const ChildKey &k) const
        {
            return std::hash<std::string_view>()(k.name) * 31 + k.parent;
        }
        std::size_t operator()(std::uint32_t n) const
        {
            return (*this)(ChildKey{(*nodes)[n].parent, (*nodes)[n].name});
        }
    };
    struct ChildEqual {
        using is_transparent = void;
        const std::vector<Node> *nodes;
        ChildKey key(std::uint32_t n) const { return {(*nodes)[n].parent, (*nodes)[n].name}; }
        static ChildKey key(const ChildKey &k) { return k; }
        template <typename A, typename B> bool operator()(const A &a, const B &b) const
        {
            const ChildKey ka = key(a), kb = key(b);
            return ka.parent == kb.parent && ka.name == kb.name;
        }
    };

    char type_of(std::uint32_t node) const { return nodes_[node].type ? nodes_[node].type : 'd'; }

    std::optional<std::string> link_of(std::uint32_t node) const
    {
        if (nodes_[node].type != 'l') return std::nullopt;
        const auto target = targets_.find(nodes_[node].content);
        return target != targets_.end() ? target->second : "";
    }

    std::optional<std::uint32_t> child(std::uint32_t parent, std::string_view name) const
    {
        const auto found = children_.find(ChildKey{parent, name});
        if (found == children_.end()) return std::nullopt;
        return *found;
    }

    // The node of a normalised path ("/a/b"), or nothing.
    std::optional<std::uint32_t> find(const std::string &path) const
    {
        std::uint32_t node = 0;
        for (std::size_t start = 1; start <= path.size();) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            const std::optional<std::uint32_t> next =
                child(node, std::string_view(path).substr(start, slash - start));
            if (!next) return std::nullopt;
            node = *next;
            start = slash + 1;
        }
        return node;
    }

    // The node of a normalised path, made with the directories it implies.
    std::uint32_t add(const std::string &path)
    {
        std::uint32_t node = 0;
        for (std::size_t start = 1; start <= path.size();) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            const std::string_view name = std::string_view(path).substr(start, slash - start);
            if (const std::optional<std::uint32_t> next = child(node, name)) {
                node = *next;
            } else {
                nodes_.push_back(Node{std::string(name), node});
                const auto made = static_cast<std::uint32_t>(nodes_.size() - 1);
                children_.insert(made);
                if (node == 0) tops_.push_back(made);
                node = made;
            }
            start = slash + 1;
        }
        return node;
    }

    std::string path_of(std::uint32_t node) const
    {
        std::vector<std::uint32_t> up;
        for (; node != 0; node = nodes_[node].parent) up.push_back(node);
        std::string path;
        for (auto it = up.rbegin(); it != up.rend(); ++it) path += "/" + nodes_[*it].name;
        return path;
    }

    // The first limit paths, in order, and how many there are.
    static std::size_t first_of(std::vector<std::string> all, std::vector<std::string> *found, std::size_t limit)
    {
        std::sort(all.begin(), all.end());
        for (std::size_t i = 0; i < all.size() && i < limit; ++i) found->push_back(all[i].substr(1));
        return all.size();
    }

    // "/a/b" for "./a//b/", or nothing for a name with ".." in it, which can
    // lie nowhere inside the dump.
    static std::optional<std::string> normalise(const char *name)
    {
        if (!name) return std::nullopt;
        // Split by hand: a string stream copies the global locale, whose
        // shared count every thread would then fight over.
        std::string out;
        for (const char *p = name; *p;) {
            const char *end = std::strchr(p, '/');
            if (!end) end = p + std::strlen(p);
            const std::string_view part(p, static_cast<std::size_t>(end - p));
            if (part == "..") return std::nullopt;
            if (!part.empty() && part != ".") {
                out += '/';
                out.append(part);
            }
            p = *end ? end + 1 : end;
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    // A member's name, or a link's target, within the path budgets.
    static bool check_path(const char *name, std::string *error)
    {
        if (!name) return true;
        const std::size_t length = std::strlen(name);
        if (length > length_budget.most) {
            *error = budget_met(length_budget, length, name);
            return false;
        }
        const std::size_t depth = 1 + std::count(name, name + length, '/');
        if (depth > depth_budget.most) {
            *error = budget_met(depth_budget, depth, name);
            return false;
        }
        return true;
    }

    bool within_bytes(std::uint64_t decompressed, std::string *error) const
    {
        if (bytes_before_ + decompressed <= bytes_budget.most) return true;
        *error = budget_met(bytes_budget, bytes_before_ + decompressed);
        return false;
    }

    // Passes over the member's data, within the budget of bytes: a member
    // whose size would pass it stops the reading before a byte of it.
    bool pass_over(Reader &reader, archive_entry *entry, std::string *error) const
    {
        // Zip checks each member's CRC only as its data is read: every one
        // is, as unzip -t reads them, so that damage anywhere is found.
        const bool zip = (archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
        if (!zip && archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
            if (!within_bytes(reader.decompressed() + std::uint64_t(archive_entry_size(entry)), error)) return false;
            if (reader.skip()) return true;
            *error = reader.error();
            return false;
        }
        char buffer[65536];
        la_ssize_t n;
        while ((n = reader.read(buffer, sizeof buffer)) > 0)
            if (!within_bytes(reader.decompressed(), error)) return false;
        if (n == 0) return true;
        *error = reader.error();
        return false;
    }

    // Keeps a member that is an archive itself, by its name or its first
    // bytes, for a dump that holds one inside another. Resource forks and
    // the like are none, whatever their name.
    bool note_if_archive(Reader &reader, archive_entry *entry, const std::string &path, std::uint32_t node,
                         std::string *error)
    {
        const std::string_view name = nodes_[node].name;
        const bool junk = name.substr(0, 2) == "._" || path.rfind("/__MACOSX/", 0) == 0;
        bool is_archive = !junk && looks_like_archive(name);
        if (!junk && !is_archive && contents_[nodes_[node].content].size > 0) {
            char start[magic_bytes];
            std::size_t got = 0;
            la_ssize_t n = 0;
            while (got < sizeof start && (n = reader.read(start + got, sizeof start - got)) > 0)
                got += static_cast<std::size_t>(n);
            if (n < 0) {
                *error = reader.error();
                return false;
            }
            is_archive = archive_magic(std::string_view(start, got));
        }
        if (is_archive) archives_[node] = contents_[nodes_[node].content].entry;
        return pass_over(reader, entry, error);
    }


    // Data read below a top folder is kept for one folder only: with two,
    // no layout takes either, and a bomb of many must not fill memory.
    // What a link reaches is read again when asked for.
    // False when the data just read is to be dropped too.
    bool note_data_top(const std::string &path)
    {
        const std::string top = path.substr(0, path.find('/', 1));
        if (data_top_.empty()) data_top_ = top;
        if (top == data_top_) return true;
        if (!many_tops_) {
            many_tops_ = true;
            std::erase_if(data_, [](const auto &d) { return !d.second.top; });
        }
        return false;
    }

    static bool is_top_layout(const std::string &path)
    {
        for (const Layout &layout : layouts)
            if (path == layout.path) return true;
        return false;
    }

    bool read_data(Reader &reader, std::string *data, std::size_t most, std::string *error) const
    {
        char buffer[65536];
        for (;;) {
            const la_ssize_t n = reader.read(buffer, sizeof buffer);
            if (n == 0) return true;
            if (n < 0) {
                const char *e = archive_error_string(reader.get());
                *error = e ? e : "unreadable archive member";
                return false;
            }
            if (data->size() + static_cast<std::size_t>(n) > most) {
                *error = "a member is over --max-member-size";
                return false;
            }
            if (!within_bytes(reader.decompressed(), error)) return false;
            data->append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads the data of the archive's entry number entry, by a second pass.
    bool fetch(std::uint64_t entry, std::string *data, std::string *error) const
    {
        Reader reader(*file_, entries_);
        if (!reader.ok()) {
            *error = reader.error();
            return false;
        }
        archive_entry *e = nullptr;
        for (std::uint64_t number = 0;; ++number) {
            const int r = archive_read_next_header(reader.get(), &e);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                *error = reader.error();
                return false;
            }
            if (number == entry) return read_data(reader, data, max_member_size, error);
            if (!reader.skip()) {
                *error = reader.error();
                return false;
            }
        }
        *error = "the prior file's data is not in the archive";
        return false;
    }

    std::shared_ptr<const ReadFile> file_;
    std::vector<std::uint64_t> entries_;  // of each outer archive, for a nested one
    std::string shown_;                   // the archive, as reports name it
    std::size_t max_member_size;
    std::uint64_t members_before_, bytes_before_;  // an outer archive's, spent
    std::uint64_t members_ = 0, bytes_ = 0;        // with this one's
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::vector<Content> contents_ = std::vector<Content>(1);
    std::unordered_set<std::uint32_t, ChildHash, ChildEqual> children_{16, ChildHash{&nodes_}, ChildEqual{&nodes_}};
    std::vector<std::uint32_t> tops_;
    std::unordered_map<std::uint32_t, std::string> targets_;  // of symbolic links, by content
    std::unordered_map<std::uint32_t, Data> data_;            // by content
    std::unordered_map<std::uint32_t, std::uint64_t> archives_;  // members that are archives, by their entry
    std::string data_top_;
    bool many_tops_ = false;
};

}  // namespace

bool looked_at(const std::string &path, const std::string &top)
{
    for (const Layout &layout : layouts)
        if (path == layout.path || (!top.empty() && path == top + layout.path)) return true;
    return false;
}

bool at_layout_place(const std::string &path)
{
    for (const Layout &layout : layouts) {
        if (path == layout.path) return true;
        const std::size_t second = path.find('/', 1);
        if (second != std::string::npos && path.compare(second, std::string::npos, layout.path) == 0) return true;
    }
    return false;
}

std::string budget_met(const Budget &budget, std::uint64_t reached, const std::string &where)
{
    std::string message = "over its budget of " + std::string(budget.name) + " (" + std::to_string(budget.most) +
                          "): reached " + std::to_string(reached);
    if (!where.empty()) message += " at " + quoted_text(where);
    return message;
}

int memory_file(const std::string &data, const char **step)
{
    // Made once a thread and rewritten for each file, since each dump
    // needs one: a new one would cost three calls more a dump. One for each
    // number of pages a file takes, up to a few: a file cut to fewer pages
    // frees them, and the next longer one has them allocated and cleared
    // again, which cost more than the write itself.
    struct Held {
        int fd = -1;
        std::size_t size = 0;  // what it holds; SIZE_MAX after a failed write
        ~Held()
        {
            if (fd >= 0) close(fd);
        }
    };
    constexpr std::size_t classes = 8;
    thread_local Held helds[classes];
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Held &held = helds[std::min(classes - 1, data.empty() ? 0 : (data.size() - 1) / page)];
    if (held.fd < 0 && (held.fd = memfd_create("morvane-survey", MFD_CLOEXEC)) < 0) {
        *step = "memfd_create";
        return -1;
    }
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = pwrite(held.fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            if (n == 0) errno = EIO;
            held.size = SIZE_MAX;
            *step = "memfd write";
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    // What an earlier file left past this one's end.
    if (held.size > data.size() && ftruncate(held.fd, static_cast<off_t>(data.size())) != 0) {
        held.size = SIZE_MAX;
        *step = "memfd truncate";
        return -1;
    }
    held.size = data.size();
    return held.fd;
}

bool read_compressed(const ReadFile &file, std::size_t most, std::string *data, std::string *error)
{
    FileStream raw(file);
    Peeked peeked(raw, longest_magic);
    const Compression *c = peeked.failed() ? nullptr : compression_of(peeked.head());
    if (peeked.failed() || !c || !c->read) {
        *error = peeked.failed() ? peeked.error()
                 : c             ? std::string("compressed with ") + c->name + ", which the survey does not read"
                                 : std::string("not compressed data");
        return false;
    }
    std::unique_ptr<Stream> stream;
    if (c->support)
        stream = std::make_unique<FilterStream>(peeked, c->support, c->name);
    else
        stream = std::make_unique<GzipStream>(peeked);
    const void *chunk = nullptr;
    la_ssize_t n;
    while ((n = stream->pull(&chunk)) > 0) {
        if (data->size() + static_cast<std::size_t>(n) > most) {
            *error = "the prior file is over --max-member-size (" + std::to_string(most) + ")";
            return false;
        }
        data->append(static_cast<const char *>(chunk), static_cast<std::size_t>(n));
    }
    if (n == 0) return true;
    *error = stream->error();
    return false;
}

std::shared_ptr<const ReadFile> ReadFile::open(const std::string &name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return fd < 0 ? nullptr : std::make_shared<const ReadFile>(fd, name);
}

ReadFile::~ReadFile() { close(fd_); }

ssize_t ReadFile::read_at(void *buffer, std::size_t n, std::uint64_t offset) const
{
    ssize_t got;
    do got = pread(fd_, buffer, n, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

std::unique_ptr<ArchiveTree> load_archive(const std::shared_ptr<const ReadFile> &file, std::size_t max_member_size,
                                          std::string *error, bool *not_archive)
{
    auto tree = std::make_unique<Archive>(file, std::vector<std::uint64_t>{}, file->name(), max_member_size, 0, 0);
    if (!tree->load(error, not_archive)) return nullptr;
    return tree;
}

}  // namespace morvane::report
