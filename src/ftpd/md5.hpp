#pragma once
// MD5 (RFC 1321), for the checksum a client may ask of a stored file.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace norvelle::ftpd {

class Md5 {
public:
    Md5();
    void update(std::span<const char> data);
    // Lower-case hexadecimal digest; the object is spent afterwards.
    std::string hex_digest();

private:
    void block(const unsigned char* p);
    std::array<std::uint32_t, 4> h_;
    std::array<unsigned char, 64> buf_{};
    std::uint64_t length_ = 0;
};

}  // namespace norvelle::ftpd
