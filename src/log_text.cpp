// Text helpers for messages and cuts.

#include "morvane.h"

#include <cstdio>

namespace morvane {

std::string log_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\%03o", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    // The first byte dropped must not be a continuation byte (10xxxxxx),
    // or the kept part would end inside a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace morvane
