/*
 * Computes MD5 over data that arrives in pieces of any size. update carries an incomplete block
 * over in buf_ and hands each full 64 bytes to block, which mixes them into h_; hex_digest pads
 * through update as well, so it must come last and only once.
 */
#include "ftpd/md5.hpp"

#include <cmath>
#include <cstring>

namespace norvelle::ftpd {

namespace {
constexpr std::uint32_t kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

struct Table {
    std::uint32_t k[64];
    Table() {
        for (int i = 0; i < 64; ++i)
            k[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};
// Built on the first call, and only once even when threads race for it.
const Table& table() {
    static const Table t;
    return t;
}
// c must lie in 1 to 31, as all of kS does: 0 would shift right by 32, which is undefined.
std::uint32_t rotl(std::uint32_t x, std::uint32_t c) { return (x << c) | (x >> (32 - c)); }
}  // namespace

Md5::Md5() : h_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

void Md5::block(const unsigned char* p) {
    std::uint32_t m[16];
    // Assembled byte by byte, lowest first, so neither the host's byte order nor p's alignment
    // matters.
    for (int i = 0; i < 16; ++i)
        m[i] = std::uint32_t(p[i * 4]) | std::uint32_t(p[i * 4 + 1]) << 8 | std::uint32_t(p[i * 4 + 2]) << 16 |
               std::uint32_t(p[i * 4 + 3]) << 24;
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    const auto& k = table().k;
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        f = f + a + k[i] + m[g];
        a = d;
        d = c;
        c = b;
        b = b + rotl(f, kS[i]);
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
}

void Md5::update(std::span<const char> data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    // Taken before length_ grows: it is the number of bytes already waiting in buf_.
    std::size_t used = length_ % 64;
    length_ += n;
    if (used) {
        const std::size_t take = std::min<std::size_t>(64 - used, n);
        std::memcpy(buf_.data() + used, p, take);
        p += take;
        n -= take;
        if (used + take < 64) return;
        block(buf_.data());
    }
    for (; n >= 64; n -= 64, p += 64) block(p);
    std::memcpy(buf_.data(), p, n);
}

std::string Md5::hex_digest() {
    // Read before padding, because update counts the padding bytes in length_ too.
    const std::uint64_t bits = length_ * 8;
    const char pad = static_cast<char>(0x80);
    update({&pad, 1});
    // Zeros run until 8 bytes of a block are left for the length: 52 of them after a 3-byte
    // message and its pad byte; after 60 bytes, the padding runs on into another block.
    const char zero = 0;
    while (length_ % 64 != 56) update({&zero, 1});
    char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(bits >> (8 * i));
    update({len, 8});
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto w : h_)
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<unsigned>((w >> (8 * i)) & 0xFF);
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        }
    return out;
}

}  // namespace norvelle::ftpd
