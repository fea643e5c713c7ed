// Marker segments of the baseline stream: SOI, the caller's raw segments,
// Exif, ICC profile and XMP metadata, DQT, SOF0, DHT, SOS and EOI.
#include "encoder.h"

namespace sjpeg {
namespace {

constexpr size_t kIccChunk = 65519;  // profile bytes per APP2 segment
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";
static_assert(sizeof(kXmpId) == 29, "28 characters and the zero byte");

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// Once ok_ is false, every marker writer does nothing. A failed reservation resets the sink,
// rewinds byte_pos and records the failure.
bool Encoder::Reserve(size_t size)
{
    if (!ok_) return false;
    if (bw_.Reserve(size)) return true;
    bw_.sink->Reset();
    bw_.byte_pos = 0;
    ok_ = false;
    return false;
}

void Encoder::WriteSOI()
{
    if (!Reserve(2)) return;
    bw_.PutBE16(0xFFD8);
}

// Writes the bytes verbatim, so the caller must supply whole marker segments with their own
// headers.
bool Encoder::WriteAPPMarkers(const std::string& data)
{
    if (!ok_) return false;
    if (data.empty()) return true;
    if (!Reserve(data.size())) return false;
    bw_.PutBytes(Bytes(data), data.size());
    return true;
}

// The APP1 length counts its own two bytes and the 6-byte identifier, hence n + 8. Reserving n +
// 10 also covers the marker, so the largest payload is 65527 bytes.
bool Encoder::WriteEXIF(const std::string& data)
{
    if (!ok_) return false;
    if (data.empty()) return true;
    const size_t n = data.size();
    if (n + 8 > 65535) return false;
    if (!Reserve(n + 10)) return false;
    bw_.PutBE16(0xFFE1);
    bw_.PutBE16(unsigned(n + 8));
    static const uint8_t kId[6] = {'E', 'x', 'i', 'f', 0, 0};
    bw_.PutBytes(kId, 6);
    bw_.PutBytes(Bytes(data), n);
    return true;
}

// Each APP2 segment's length is 2 + 12-byte identifier + sequence and count bytes + chunk, which
// is m + 16 and at most 65535. Sequence numbers start at 1, and the count is one byte, hence the
// 255-segment cap. For example, a 100000-byte profile makes two segments of 65519 and 34481 bytes.
bool Encoder::WriteICCP(const std::string& data)
{
    if (!ok_) return false;
    if (data.empty()) return true;
    const size_t total = data.size();
    if (total > 255 * kIccChunk) return false;  // more than 255 segments
    const size_t count = (total + kIccChunk - 1) / kIccChunk;
    static const uint8_t kId[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    for (size_t seq = 0; seq < count; ++seq) {
        const size_t start = seq * kIccChunk;
        const size_t m = total - start < kIccChunk ? total - start : kIccChunk;
        if (!Reserve(m + 18)) return false;
        bw_.PutBE16(0xFFE2);
        bw_.PutBE16(unsigned(m + 16));
        bw_.PutBytes(kId, 12);
        bw_.PutByte(uint8_t(seq + 1));
        bw_.PutByte(uint8_t(count));
        bw_.PutBytes(Bytes(data) + start, m);
    }
    return true;
}

// The identifier is written with its zero byte, 29 bytes in all, so the length field is 2 + 29 +
// n.
bool Encoder::WriteXMP(const std::string& data)
{
    if (!ok_) return false;
    if (data.empty()) return true;
    const size_t n = data.size();
    if (n + 31 > 65535) return false;
    if (!Reserve(n + 33)) return false;
    bw_.PutBE16(0xFFE1);
    bw_.PutBE16(unsigned(n + 31));
    bw_.PutBytes(reinterpret_cast<const uint8_t*>(kXmpId), sizeof(kXmpId));
    bw_.PutBytes(Bytes(data), n);
    return true;
}

// Each table is one byte holding the table id with precision 0, then its 64 entries in zigzag
// order. The length is therefore 67 for one table and 132 for two.
void Encoder::WriteDQT()
{
    const int nb_tables = nb_comps_ > 1 ? 2 : 1;
    const unsigned length = 2 + 65 * unsigned(nb_tables);
    if (!Reserve(2 + length)) return;
    bw_.PutBE16(0xFFDB);
    bw_.PutBE16(length);
    for (int t = 0; t < nb_tables; ++t) {
        bw_.PutByte(uint8_t(t));
        for (int k = 0; k < 64; ++k) bw_.PutByte(quants_[t].quant[kZigzagOrder[k]]);
    }
}

// Sets 8-bit precision and numbers the components 1 to n, each with its sampling byte and
// quantiser index. The length is 17 for three components.
void Encoder::WriteSOF()
{
    const unsigned length = 8 + 3 * unsigned(nb_comps_);
    if (!Reserve(2 + length)) return;
    bw_.PutBE16(0xFFC0);
    bw_.PutBE16(length);
    bw_.PutByte(8);
    bw_.PutBE16(unsigned(height_) & 0xFFFF);
    bw_.PutBE16(unsigned(width_) & 0xFFFF);
    bw_.PutByte(uint8_t(nb_comps_));
    for (int c = 0; c < nb_comps_; ++c) {
        bw_.PutByte(uint8_t(c + 1));
        bw_.PutByte(sampling_[c]);
        bw_.PutByte(uint8_t(quant_idx_[c]));
    }
}

// Rebuilds the codes first, so the codes used for the scan are the ones in the tables written
// here. The class byte is (ac << 4) | id, and the length is 2 + 1 + 16 + nb_syms.
void Encoder::WriteDHT()
{
    InitCodes(false);
    const int nb_tables = nb_comps_ > 1 ? 2 : 1;
    for (int t = 0; t < nb_tables; ++t) {
        for (int ac = 0; ac < 2; ++ac) {
            const HuffmanTable* h = huffman_tables_[2 * ac + t];
            const unsigned length = 19 + unsigned(h->nb_syms);
            if (!Reserve(2 + length)) return;
            bw_.PutBE16(0xFFC4);
            bw_.PutBE16(length);
            bw_.PutByte(uint8_t((ac << 4) | t));
            bw_.PutBytes(h->bits, 16);
            bw_.PutBytes(h->syms, size_t(h->nb_syms));
        }
    }
}

// A component on quantiser 0 selects Huffman DC and AC table 0, and any other component selects
// table 1 for both. The scan covers coefficients 0 to 63 with no successive approximation.
void Encoder::WriteSOS()
{
    const unsigned length = 6 + 2 * unsigned(nb_comps_);
    if (!Reserve(2 + length)) return;
    bw_.PutBE16(0xFFDA);
    bw_.PutBE16(length);
    bw_.PutByte(uint8_t(nb_comps_));
    for (int c = 0; c < nb_comps_; ++c) {
        bw_.PutByte(uint8_t(c + 1));
        bw_.PutByte(quant_idx_[c] == 0 ? 0x00 : 0x11);
    }
    bw_.PutByte(0x00);
    bw_.PutByte(0x3F);
    bw_.PutByte(0x00);
}

void Encoder::WriteEOI()
{
    // At most 23 pending bits: three bytes, each possibly stuffed, then FF D9.
    if (!Reserve(16)) return;
    bw_.Flush();
    bw_.PutBE16(0xFFD9);
}

}  // namespace sjpeg
