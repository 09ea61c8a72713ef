// PBKDF2-HMAC-SHA-256 of the platform's digest file, against published vectors: RFC 7914's
// section 11, and RFC 6070's inputs under SHA-256 as they are commonly published (Python's
// hashlib.pbkdf2_hmac gives the same).
#include "keys/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

TEST(Pbkdf2Sha256, PublishedVectors) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view password;
        std::string_view salt;
        std::uint32_t iterations;
        std::string_view key;
    } cases[] = {
        {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        // Two blocks, the second cut short.
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        // Zero bytes inside: nothing is taken for the end of a string. Half a block.
        {"pass\0word"sv, "sa\0lt"sv, 4096, "89b69d0516f829893c696226650a8687"},
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::vector<std::uint8_t> key(c.key.size() / 2);
        ASSERT_TRUE(
            Pbkdf2Sha256(Bytes(c.password), Bytes(c.salt), c.iterations, key.data(), key.size()))
            << "vector " << i;
        EXPECT_EQ(Hex(key), c.key) << "vector " << i;
    }
}

TEST(Pbkdf2Sha256, RefusesNoRounds) {
    std::vector<std::uint8_t> key(16);
    EXPECT_FALSE(Pbkdf2Sha256(Bytes("password"), Bytes("salt"), 0, key.data(), key.size()));
}

}  // namespace
