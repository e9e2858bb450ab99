// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// gzip_checks_test FILE...: the survey's gzip reader against zlib checking
// each member itself, as the reader did before it took the CRC from
// libdeflate. For each file, both give the same chunks (their sizes, as
// libarchive is given them, and their bytes) and then the same end: the
// same message, after the same chunks. A file where they differ is named,
// and the exit status is 1.

#include "../src/archive_tree.cpp"

#include <cstdio>

namespace {

using namespace morvane::report;

// The reader as it was: one inflate with Z_NO_FLUSH a step, zlib checking
// the header's CRC, the data's CRC and its length itself.
class ZlibChecked final : public Stream {
public:
    explicit ZlibChecked(Stream &inner) : inner_(inner) { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
    ~ZlibChecked() override
    {
        if (ok_) inflateEnd(&z_);
    }
    ZlibChecked(const ZlibChecked &) = delete;
    ZlibChecked &operator=(const ZlibChecked &) = delete;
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
            }
            if (z_.avail_in == 0 && ended_) return fail("truncated gzip input");
            const int r = inflate(&z_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                between_ = true;
            } else if (r != Z_OK && !(r == Z_BUF_ERROR && z_.avail_in == 0)) {
                return fail(std::string("damaged gzip data: ") + (z_.msg ? z_.msg : "invalid compressed data"));
            }
        }
        return static_cast<la_ssize_t>(buffer_.size() - z_.avail_out);
    }

private:
    la_ssize_t fail(std::string why)
    {
        error_ = std::move(why);
        return -1;
    }
    Stream &inner_;
    z_stream z_{};
    Chunk buffer_;
    bool ok_ = false, ended_ = false, between_ = false, padded_ = false;
};

// What a reader gives of a file, as the survey reads it: through the peek
// at its first bytes. Chunks past 256 stop it, so that a bomb costs little.
std::string reading(const std::string &file, bool checked_by_zlib)
{
    FileStream raw(file);
    if (!raw.ok()) return "cannot open: " + raw.error();
    Peeked peeked(raw, longest_magic);
    if (peeked.failed()) return "peek: " + peeked.error();
    std::unique_ptr<Stream> stream;
    if (checked_by_zlib)
        stream = std::make_unique<ZlibChecked>(peeked);
    else
        stream = std::make_unique<GzipStream>(peeked);
    std::string seen;
    const void *chunk = nullptr;
    for (int chunks = 0; chunks < 256; ++chunks) {
        const la_ssize_t n = stream->pull(&chunk);
        if (n <= 0) return seen + (n == 0 ? "end" : "error: " + stream->error());
        const auto *p = static_cast<const unsigned char *>(chunk);
        seen += std::to_string(n) + " bytes, crc " + std::to_string(crc32(0, p, static_cast<uInt>(n))) + "\n";
    }
    return seen + "stopped";
}

}  // namespace

int main(int argc, char **argv)
{
    int differ = 0, failed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string ours = reading(argv[i], false), zlib = reading(argv[i], true);
        if (zlib.find("error: ") != std::string::npos) ++failed;
        if (ours == zlib) continue;
        ++differ;
        std::fprintf(stderr, "%s: the reader gives\n%s\nzlib checking itself gives\n%s\n", argv[i], ours.c_str(),
                     zlib.c_str());
    }
    std::printf("%d files, %d refused, %d differ\n", argc - 1, failed, differ);
    return differ == 0 ? 0 : 1;
}
