// Text helpers for messages and cuts.

#include "morvane.h"

namespace morvane {

GCharPtr log_text(std::string_view text)
{
    GString *out = g_string_sized_new(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\n': g_string_append(out, "\\n"); break;
        case '\t': g_string_append(out, "\\t"); break;
        case '\r': g_string_append(out, "\\r"); break;
        default:
            if (byte < 0x20 || byte == 0x7f)
                g_string_append_printf(out, "\\%03o", byte);
            else
                g_string_append_c(out, c);
        }
    }
    return GCharPtr(g_string_free(out, FALSE));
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
