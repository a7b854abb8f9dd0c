/*
 * Turns arbitrary bytes into text whose control characters are visible, either as plain escaped
 * text or as a quoted JSON string. Both public functions walk the input once and pass bytes from
 * 0x80 up to decode, which either measures a whole UTF-8 sequence or rejects it. A rejected
 * sequence costs one byte, written as an escape, and the scan resumes at the next byte, so
 * malformed input neither fails nor swallows what follows.
 */
#include "escape.h"

#include <cstdint>

namespace velofold {

namespace {

    const char kHex[] = "0123456789abcdef";

    void appendByte(std::string& out, unsigned char byte)
    {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }

    // Writes exactly four hex digits, so code must not exceed 0xffff; the callers' largest is
    // 0xdcff.
    void appendCodePoint(std::string& out, std::uint32_t code)
    {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kHex[(code >> shift) & 15];
    }

    // The length of the well-formed UTF-8 sequence at the start of text and its code point; 0 when it is not one.
    std::size_t decode(std::string_view text, std::uint32_t& code)
    {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        // Reads the first byte unchecked, so text must not be empty.
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        std::uint32_t min = 0;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1f;
            min = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0f;
            min = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07;
            min = 0x10000;
        } else {
            return 0;
        }
        if (text.size() < length)
            return 0;
        for (std::size_t i = 1; i < length; ++i) {
            if ((byte(i) & 0xc0) != 0x80)
                return 0;
            // Each continuation byte adds six bits: e2 80 ae goes 0x2, 0x80, 0x202e.
            code = (code << 6) | (byte(i) & 0x3f);
        }
        // The lead byte alone cannot exclude overlong forms (e0 80 80), surrogates (ed a0 80) or
        // values past the last code point (f4 90 80 80).
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return 0;
        return length;
    }

    // Besides the bidirectional marks, embeddings, overrides and isolates, this covers the C1
    // controls 0x80 to 0x9f.
    bool reordersText(std::uint32_t code)
    {
        return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e)
            || (code >= 0x2066 && code <= 0x2069) || code == 0x200e || code == 0x200f || code == 0x061c;
    }

} // namespace

std::string escapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::uint32_t code = 0;
            const std::size_t length = decode(text.substr(i), code);
            if (length == 0) {
                appendByte(out, c);
                ++i;
            } else {
                if (reordersText(code))
                    appendCodePoint(out, code);
                else
                    out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            // Doubling the backslash keeps a literal \n in the input distinct from an escaped
            // newline.
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                appendByte(out, c);
            else
                out += char(c);
        }
        ++i;
    }
    return out;
}

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        const std::size_t length = c >= 0x80 ? decode(text.substr(i), code) : 1;
        if (length == 0) {
            appendCodePoint(out, 0xdc00u + c);
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            appendCodePoint(out, c);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out + "\"";
}

} // namespace velofold
