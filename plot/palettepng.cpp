#include "plot/palettepng.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velofold {

namespace {

    constexpr unsigned char kFilterUp = 2;
    // Well under the 2^31 - 1 a chunk may hold.
    constexpr std::size_t kMaxIdat = std::size_t(1) << 30;
    constexpr std::uint32_t kAdlerBase = 65521;
    constexpr int kLongestMatch = 258;

    // Eight tables: the CRC taken eight bytes a step.
    constexpr std::array<std::array<std::uint32_t, 256>, 8> kCrcTables = [] {
        std::array<std::array<std::uint32_t, 256>, 8> tables {};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            tables[0][n] = c;
        }
        for (std::size_t t = 1; t < 8; ++t)
            for (std::size_t n = 0; n < 256; ++n)
                tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xFF];
        return tables;
    }();

    std::uint32_t crcOf(const char* data, std::size_t size)
    {
        const auto& t = kCrcTables;
        std::uint32_t crc = 0xFFFFFFFFu;
        std::size_t k = 0;
        for (; k + 8 <= size; k += 8) {
            std::uint32_t low;
            std::uint32_t high;
            std::memcpy(&low, data + k, 4);
            std::memcpy(&high, data + k + 4, 4);
            low ^= crc; // little-endian: the first byte is the lowest
            crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24]
                ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        }
        for (; k < size; ++k)
            crc = t[0][(crc ^ static_cast<unsigned char>(data[k])) & 0xFF] ^ (crc >> 8);
        return ~crc;
    }

    constexpr std::uint32_t reversed(std::uint32_t code, int length)
    {
        std::uint32_t out = 0;
        for (int k = 0; k < length; ++k)
            out |= ((code >> k) & 1u) << (length - 1 - k);
        return out;
    }

    // A code, its bits in the order they are written (deflate packs Huffman codes from their top bit).
    struct Code {
        std::uint32_t bits = 0;
        int length = 0;
    };

    // The length symbol of a repeat (257 + index), and its extra bits.
    struct LengthSymbol {
        int index = 0;
        int extraBits = 0;
        std::uint32_t extra = 0;
    };

    constexpr std::array<LengthSymbol, kLongestMatch + 1> kLengthSymbols = [] {
        constexpr int base[] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99,
            115, 131, 163, 195, 227, 258 };
        constexpr int extra[]
            = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
        std::array<LengthSymbol, kLongestMatch + 1> symbols {};
        for (int length = 3; length <= kLongestMatch; ++length) {
            int k = 28;
            while (base[k] > length)
                --k;
            symbols[std::size_t(length)] = { k, extra[k], std::uint32_t(length - base[k]) };
        }
        return symbols;
    }();

    constexpr int kLiteralCodes = 286; // 0..255, the end of the block (256), 29 lengths
    constexpr int kEndOfBlock = 256;
    constexpr int kMaxCodeLength = 15;
    constexpr int kMaxLengthCodeLength = 7;
    // The order the code lengths' own code lengths are written in.
    constexpr int kLengthCodeOrder[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

    // Huffman code lengths for the counts, none longer than limit: the counts are halved (a used symbol keeps a
    // count of at least 1) until the code fits. A single used symbol gets length 1.
    std::vector<int> codeLengths(std::vector<std::uint64_t> counts, int limit)
    {
        std::vector<int> lengths(counts.size(), 0);
        for (;;) {
            std::vector<std::size_t> leaves;
            for (std::size_t k = 0; k < counts.size(); ++k)
                if (counts[k] > 0)
                    leaves.push_back(k);
            if (leaves.size() <= 1) {
                for (const std::size_t k : leaves)
                    lengths[k] = 1;
                return lengths;
            }
            std::stable_sort(
                leaves.begin(), leaves.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
            // Leaves first, then the inner nodes in the order made, whose weights never decrease: two queues.
            const std::size_t n = leaves.size();
            std::vector<std::uint64_t> weight(2 * n - 1);
            std::vector<std::size_t> parent(2 * n - 1, 0);
            for (std::size_t k = 0; k < n; ++k)
                weight[k] = counts[leaves[k]];
            std::size_t leaf = 0;
            std::size_t inner = n;
            const auto smallest = [&](std::size_t made) {
                if (leaf < n && (inner >= made || weight[leaf] <= weight[inner]))
                    return leaf++;
                return inner++;
            };
            for (std::size_t made = n; made < 2 * n - 1; ++made) {
                const std::size_t a = smallest(made);
                const std::size_t b = smallest(made);
                weight[made] = weight[a] + weight[b];
                parent[a] = made;
                parent[b] = made;
            }
            std::vector<int> depth(2 * n - 1, 0);
            int deepest = 0;
            for (std::size_t k = 2 * n - 1; k-- > 0;) {
                depth[k] = k == 2 * n - 2 ? 0 : depth[parent[k]] + 1;
                deepest = std::max(deepest, depth[k]);
            }
            if (deepest <= limit) {
                for (std::size_t k = 0; k < n; ++k)
                    lengths[leaves[k]] = depth[k];
                return lengths;
            }
            for (std::uint64_t& count : counts)
                count = count == 0 ? 0 : (count + 1) / 2;
        }
    }

    // The canonical codes of the lengths (RFC 1951, 3.2.2), ready to write.
    std::vector<Code> canonicalCodes(const std::vector<int>& lengths)
    {
        int counts[kMaxCodeLength + 1] = {};
        for (const int length : lengths)
            ++counts[length];
        counts[0] = 0;
        std::uint32_t next[kMaxCodeLength + 2] = {};
        std::uint32_t code = 0;
        for (int bits = 1; bits <= kMaxCodeLength; ++bits) {
            code = (code + std::uint32_t(counts[bits - 1])) << 1;
            next[bits] = code;
        }
        std::vector<Code> codes(lengths.size());
        for (std::size_t k = 0; k < lengths.size(); ++k)
            if (lengths[k] > 0)
                codes[k] = { reversed(next[lengths[k]]++, lengths[k]), lengths[k] };
        return codes;
    }

    // Bits packed from the lowest up, as deflate wants them, into a buffer the caller has sized: a word is stored
    // whole once 32 bits are in hand.
    class BitWriter {
    public:
        explicit BitWriter(char* out)
            : m_start(out)
            , m_out(out)
        {
        }

        [[gnu::always_inline]] void put(Code code)
        {
            m_bits |= std::uint64_t(code.bits) << m_count;
            m_count += code.length;
            if (m_count >= 32) {
                const char bytes[] = { char(m_bits), char(m_bits >> 8), char(m_bits >> 16), char(m_bits >> 24) };
                std::memcpy(m_out, bytes, sizeof bytes);
                m_out += sizeof bytes;
                m_bits >>= 32;
                m_count -= 32;
            }
        }

        // To the next whole byte, the last one padded with zeros; the bytes written.
        std::size_t finish()
        {
            for (; m_count > 0; m_count -= 8) {
                *m_out++ = char(m_bits);
                m_bits >>= 8;
            }
            m_count = 0;
            m_bits = 0;
            return std::size_t(m_out - m_start);
        }

    private:
        char* m_start;
        char* m_out;
        std::uint64_t m_bits = 0;
        int m_count = 0;
    };

    // The filtered bytes as literals and repeats of the byte before (tokens: a byte below 256, a repeat of length L
    // as 256 + L), each symbol counted, with their Adler-32 taken on the way. There is room for a token a byte.
    class RunEncoder {
    public:
        explicit RunEncoder(std::size_t bytes)
            : m_tokens(std::make_unique_for_overwrite<std::uint16_t[]>(bytes))
            , m_end(m_tokens.get())
        {
        }

        [[gnu::always_inline]] void byte(unsigned char value)
        {
            m_s1 += value;
            m_s2 += m_s1;
            if (++m_unreduced == kUnreducedBytes)
                reduce();
            if (m_started && value == m_last) {
                if (++m_run == std::size_t(kLongestMatch)) {
                    repeat(kLongestMatch);
                    m_run = 0;
                }
                return;
            }
            endRun();
            literal(value);
            m_last = value;
            m_started = true;
        }

        // count zero bytes (count > 0): the sums move by a closed form, the run by whole repeats.
        [[gnu::always_inline]] void zeros(std::size_t count)
        {
            if (!m_started || m_last != 0) {
                byte(0);
                if (--count == 0)
                    return;
            }
            if (count < kUnreducedBytes - m_unreduced) {
                m_s2 += count * m_s1;
                m_unreduced += count;
            } else {
                reduce();
                m_s2 = (m_s2 + (count % kAdlerBase) * m_s1) % kAdlerBase;
            }
            m_run += count;
            for (; m_run >= std::size_t(kLongestMatch); m_run -= kLongestMatch)
                repeat(kLongestMatch);
        }

        void endRun()
        {
            if (m_run >= 3)
                repeat(int(m_run));
            else
                for (; m_run > 0; --m_run)
                    literal(m_last);
            m_run = 0;
        }

        std::uint32_t adler()
        {
            reduce();
            return std::uint32_t(m_s2 << 16 | m_s1);
        }
        const std::uint16_t* begin() const { return m_tokens.get(); }
        const std::uint16_t* end() const { return m_end; }
        const std::array<std::uint64_t, kLiteralCodes>& counts() const { return m_counts; }

    private:
        // Bytes (zero or not) between reductions of the sums, which then stay below 2^29 and 2^50: 64 bits hold them.
        static constexpr std::size_t kUnreducedBytes = std::size_t(1) << 20;

        void reduce()
        {
            m_s1 %= kAdlerBase;
            m_s2 %= kAdlerBase;
            m_unreduced = 0;
        }

        void literal(unsigned char value)
        {
            *m_end++ = value;
            ++m_counts[value];
        }

        void repeat(int length)
        {
            *m_end++ = std::uint16_t(256 + length);
            ++m_counts[std::size_t(257 + kLengthSymbols[std::size_t(length)].index)];
        }

        std::unique_ptr<std::uint16_t[]> m_tokens;
        std::uint16_t* m_end;
        std::array<std::uint64_t, kLiteralCodes> m_counts {};
        std::uint64_t m_s1 = 1;
        std::uint64_t m_s2 = 0;
        std::size_t m_unreduced = 0; // bytes taken into the sums since they were last reduced
        unsigned char m_last = 0;
        bool m_started = false;
        std::size_t m_run = 0; // bytes equal to m_last after it, not yet written
    };

    // The most bits a token takes: a length code, its extra bits and the distance code.
    constexpr std::size_t kMostTokenBits = kMaxCodeLength + 5 + 1;

    // One last block with codes made for its tokens: its header (the code lengths, themselves run-length coded and
    // Huffman coded), the tokens, the end of the block. Every repeat is at distance 1, the one distance code.
    // Appends to out.
    void writeBlock(const RunEncoder& encoder, std::string& out)
    {
        std::vector<std::uint64_t> counts(encoder.counts().begin(), encoder.counts().end());
        counts[kEndOfBlock] = 1;
        const std::vector<int> literalLengths = codeLengths(counts, kMaxCodeLength);
        const std::vector<Code> literalCodes = canonicalCodes(literalLengths);
        int literals = kLiteralCodes;
        while (literals > 257 && literalLengths[std::size_t(literals - 1)] == 0)
            --literals;

        // The lengths of both codes as one sequence (the distance code's one length last), run-length coded:
        // 16 repeats the length before 3..6 times, 17 and 18 give 3..10 and 11..138 zeros.
        std::vector<int> sequence(literalLengths.begin(), literalLengths.begin() + literals);
        sequence.push_back(1);
        struct Item {
            int symbol;
            int extraBits;
            std::uint32_t extra;
        };
        std::vector<Item> items;
        for (std::size_t at = 0; at < sequence.size();) {
            const int value = sequence[at];
            std::size_t run = 1;
            while (at + run < sequence.size() && sequence[at + run] == value)
                ++run;
            at += run;
            if (value == 0) {
                for (; run >= 11; run -= std::min<std::size_t>(run, 138))
                    items.push_back({ 18, 7, std::uint32_t(std::min<std::size_t>(run, 138) - 11) });
                if (run >= 3) {
                    items.push_back({ 17, 3, std::uint32_t(run - 3) });
                    run = 0;
                }
            } else {
                items.push_back({ value, 0, 0 });
                --run;
                for (; run >= 3; run -= std::min<std::size_t>(run, 6))
                    items.push_back({ 16, 2, std::uint32_t(std::min<std::size_t>(run, 6) - 3) });
            }
            for (; run > 0; --run)
                items.push_back({ value, 0, 0 });
        }
        std::vector<std::uint64_t> lengthCounts(19, 0);
        for (const Item& item : items)
            ++lengthCounts[std::size_t(item.symbol)];
        // A code of one symbol would be incomplete, which decoders refuse for this code.
        if (std::count_if(lengthCounts.begin(), lengthCounts.end(), [](std::uint64_t n) { return n > 0; }) < 2)
            ++lengthCounts[lengthCounts[0] > 0 ? 1 : 0];
        const std::vector<int> lengthLengths = codeLengths(lengthCounts, kMaxLengthCodeLength);
        const std::vector<Code> lengthCodes = canonicalCodes(lengthLengths);
        int written = 19;
        while (written > 4 && lengthLengths[std::size_t(kLengthCodeOrder[written - 1])] == 0)
            --written;

        // Each token's whole code: a repeat's length code, its extra bits and the distance code (0, one bit) in one.
        std::array<Code, 256 + kLongestMatch + 1> tokenCodes {};
        for (std::size_t k = 0; k < 256; ++k)
            tokenCodes[k] = literalCodes[k];
        for (int length = 3; length <= kLongestMatch; ++length) {
            const LengthSymbol& symbol = kLengthSymbols[std::size_t(length)];
            const Code code = literalCodes[std::size_t(257 + symbol.index)];
            tokenCodes[std::size_t(256 + length)]
                = { code.bits | symbol.extra << code.length, code.length + symbol.extraBits + 1 };
        }

        // Room for the most it can take: 17 bits, 19 lengths of 3 bits, items of up to 14 bits, then the tokens and
        // the end of the block.
        const std::size_t tokens = std::size_t(encoder.end() - encoder.begin());
        const std::size_t mostBits = 17 + 19 * 3 + items.size() * 14 + (tokens + 1) * kMostTokenBits;
        const std::size_t at = out.size();
        out.resize(at + mostBits / 8 + 8);
        BitWriter bits(out.data() + at);
        bits.put({ 0b101, 3 }); // the last block, codes of its own
        bits.put({ std::uint32_t(literals - 257), 5 });
        bits.put({ 0, 5 }); // one distance code
        bits.put({ std::uint32_t(written - 4), 4 });
        for (int k = 0; k < written; ++k)
            bits.put({ std::uint32_t(lengthLengths[std::size_t(kLengthCodeOrder[k])]), 3 });
        for (const Item& item : items) {
            bits.put(lengthCodes[std::size_t(item.symbol)]);
            if (item.extraBits > 0)
                bits.put({ item.extra, item.extraBits });
        }
        for (const std::uint16_t* token = encoder.begin(); token != encoder.end(); ++token)
            bits.put(tokenCodes[*token]);
        bits.put(literalCodes[kEndOfBlock]);
        out.resize(at + bits.finish());
    }

    // Where the first of size bytes differs between a and b, or size.
    [[gnu::always_inline]] inline std::size_t sameUntil(const std::uint8_t* a, const std::uint8_t* b, std::size_t size)
    {
        std::size_t at = 0;
        for (; at + 8 <= size; at += 8) {
            std::uint64_t x;
            std::uint64_t y;
            std::memcpy(&x, a + at, 8);
            std::memcpy(&y, b + at, 8);
            if (x != y)
                return at + std::size_t(__builtin_ctzll(x ^ y) / 8); // little-endian: the lowest byte comes first
        }
        while (at < size && a[at] == b[at])
            ++at;
        return at;
    }

    // The zlib stream of the image's rows, each its filter byte and its differences from the row above.
    std::string compressRows(const PaletteImage& image)
    {
        const std::size_t width = std::size_t(image.width);
        const std::vector<std::uint8_t> blank(width, 0); // the row above the first
        std::string out("\x78\x01", 2); // deflate with a 32 KiB window; no dictionary
        RunEncoder encoder((width + 1) * std::size_t(image.height));
        for (int y = 0; y < image.height; ++y) {
            const std::uint8_t* row = image.pixels.data() + std::size_t(y) * width;
            const std::uint8_t* above = y == 0 ? blank.data() : row - width;
            encoder.byte(kFilterUp);
            for (std::size_t x = 0; x < width; ++x) {
                if (const std::size_t same = sameUntil(row + x, above + x, width - x); same > 0) {
                    encoder.zeros(same);
                    x += same;
                    if (x == width)
                        break;
                }
                encoder.byte(static_cast<unsigned char>(row[x] - above[x]));
            }
        }
        encoder.endRun();
        writeBlock(encoder, out);
        const std::uint32_t adler = encoder.adler();
        const char sum[] = { char(adler >> 24), char(adler >> 16), char(adler >> 8), char(adler) };
        out.append(sum, sizeof sum);
        return out;
    }

    void appendBigEndian(std::string& out, std::uint32_t value)
    {
        const char bytes[] = { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
        out.append(bytes, sizeof bytes);
    }

    void appendChunk(std::string& png, const char (&type)[5], const char* data, std::size_t size)
    {
        appendBigEndian(png, std::uint32_t(size));
        const std::size_t typeAt = png.size();
        png.append(type, 4);
        png.append(data, size);
        appendBigEndian(png, crcOf(png.data() + typeAt, size + 4));
    }

} // namespace

std::optional<std::string> encodePalettePng(const PaletteImage& image, PngResolution resolution)
{
    constexpr auto kMaxSide = std::size_t(std::numeric_limits<std::int32_t>::max());
    if (image.width <= 0 || image.height <= 0 || std::size_t(image.width) > kMaxSide - 1 || image.palette.empty()
        || image.palette.size() > 256 || image.pixels.size() != std::size_t(image.width) * std::size_t(image.height))
        return std::nullopt;
    if (*std::max_element(image.pixels.begin(), image.pixels.end()) >= image.palette.size())
        return std::nullopt;

    const std::string compressed = compressRows(image);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(compressed.size() + 3 * 256 + 128);
    std::string header;
    appendBigEndian(header, std::uint32_t(image.width));
    appendBigEndian(header, std::uint32_t(image.height));
    // 8 bits an index, colour type 3 (palette), deflate, adaptive filtering, no interlace.
    header.append("\x08\x03\x00\x00\x00", 5);
    appendChunk(png, "IHDR", header.data(), header.size());

    std::string palette;
    for (const Color colour : image.palette) {
        const char entry[] = { char(colour.r), char(colour.g), char(colour.b) };
        palette.append(entry, sizeof entry);
    }
    appendChunk(png, "PLTE", palette.data(), palette.size());

    if (resolution.dotsPerMeterX > 0 && resolution.dotsPerMeterY > 0) {
        std::string phys;
        appendBigEndian(phys, std::uint32_t(resolution.dotsPerMeterX));
        appendBigEndian(phys, std::uint32_t(resolution.dotsPerMeterY));
        phys.push_back('\x01'); // per metre
        appendChunk(png, "pHYs", phys.data(), phys.size());
    }

    for (std::size_t at = 0; at < compressed.size(); at += kMaxIdat)
        appendChunk(png, "IDAT", compressed.data() + at, std::min(kMaxIdat, compressed.size() - at));
    appendChunk(png, "IEND", "", 0);
    return png;
}

} // namespace velofold
