// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's gzip reader against zlib checking each member itself, as the
// reader did before it took the CRC from libdeflate: what each gives of the
// same bytes, in the same chunks. Included after src/archive_tree.cpp, whose
// streams it reads, by tests/gzip_checks_test.cpp and the gzip fuzz target.
#pragma once

#include <zlib.h>

#include <memory>
#include <string>
#include <string_view>

// In archive_tree.cpp's own unnamed namespace, beside the streams.
namespace morvane::report {
namespace {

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

// Bytes in memory, given in chunks of a chosen size, as a file or an
// outer archive's member gives them.
class MemoryStream final : public Stream {
public:
    MemoryStream(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
    la_ssize_t pull(const void **data) override
    {
        const std::size_t n = std::min(chunk_, data_.size());
        *data = data_.data();
        data_.remove_prefix(n);
        return static_cast<la_ssize_t>(n);
    }

private:
    std::string_view data_;
    std::size_t chunk_;
};

// What a reader gives of raw, as the survey reads it: through the peek at
// its first bytes, each chunk's size and CRC, then its end or its message.
// Chunks past most stop it, so that a bomb costs little.
std::string gzip_reading(Stream &raw, bool checked_by_zlib, int most = 256)
{
    Peeked peeked(raw, longest_magic);
    if (peeked.failed()) return "peek: " + peeked.error();
    std::unique_ptr<Stream> stream;
    if (checked_by_zlib)
        stream = std::make_unique<ZlibChecked>(peeked);
    else
        stream = std::make_unique<GzipStream>(peeked);
    std::string seen;
    const void *chunk = nullptr;
    for (int chunks = 0; chunks < most; ++chunks) {
        const la_ssize_t n = stream->pull(&chunk);
        if (n <= 0) return seen + (n == 0 ? "end" : "error: " + stream->error());
        const auto *p = static_cast<const unsigned char *>(chunk);
        seen += std::to_string(n) + " bytes, crc " + std::to_string(crc32(0, p, static_cast<uInt>(n))) + "\n";
    }
    return seen + "stopped";
}

}  // namespace
}  // namespace morvane::report
