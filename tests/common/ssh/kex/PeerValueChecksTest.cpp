// The peer-value checks at their boundaries, with the messages both roles rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/kex/Mpint.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/BigInteger.h"

namespace common::ssh::kex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::ssh::SshException;
using common::util::BigInteger;

struct CheckCase {
    const char* name;
    std::function<void()> check;
    // Empty: the value passes.
    std::string message;
    int reason = 0;
};

class PeerValueChecksTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PeerValueChecksTest, AcceptsOrRefusesWithItsMessage) {
    const CheckCase& c = GetParam();
    if (c.message.empty()) {
        EXPECT_NO_THROW(c.check());
        return;
    }
    try {
        c.check();
        FAIL() << "accepted";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.getReason(), c.reason);
    }
}

const BigInteger& p() {
    return components::DiffieHellmanGroups::group14();
}
BigInteger plus(const BigInteger& v, std::int64_t n) {
    return n >= 0 ? v.add(BigInteger::fromInt64(n)) : v.subtract(BigInteger::fromInt64(-n));
}
CheckCase dh(const char* name, const BigInteger& y, bool valid) {
    return {name, [y] { PeerValueChecks::checkDiffieHellmanValue(y, p(), "e"); },
            valid ? "" : "Key exchange detected invalid e value " + y.toHex(), SshException::PROTOCOL_VIOLATION};
}
CheckCase k(const char* name, const BigInteger& y, bool valid) {
    return {name, [y] { PeerValueChecks::checkDiffieHellmanSecret(y.toTwosComplement(), p()); },
            valid ? "" : "Key exchange detected invalid k value", SshException::PROTOCOL_VIOLATION};
}
CheckCase x25519Size(const char* name, std::size_t size, const char* peer) {
    const std::string message = size == 32 ? ""
                                           : std::string("The ") + peer + "'s curve25519 public value is " +
                                                 std::to_string(size) + " bytes, not 32";
    return {name, [size, peer] { PeerValueChecks::checkX25519PublicValue(Bytes(size, 9), peer); }, message,
            SshException::KEY_EXCHANGE_FAILED};
}

// For rsa2048-sha256 the limit is 2048 - 64 - 49 = 1935 bits: K < 2^1935.
CheckCase rsa(const char* name, Bytes body, bool valid) {
    return {name, [body] { PeerValueChecks::checkRsaSecret(body, 2048, 32); },
            valid ? "" : "The RSA key exchange secret is out of range", SshException::KEY_EXCHANGE_FAILED};
}
// A positive mpint body of exactly `bits` bits.
Bytes ofBits(int bits) {
    Bytes body((bits + 7) / 8, 0xFF);
    body[0] = static_cast<std::uint8_t>(0xFF >> ((8 - bits % 8) % 8));
    if (body[0] & 0x80) body.insert(body.begin(), 0);
    return body;
}

// The P-256 base point, uncompressed (SEC 2 section 2.4.2).
Bytes p256Generator() {
    const BigInteger x = BigInteger::fromHex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    const BigInteger y = BigInteger::fromHex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    Bytes point{0x04};
    for (const BigInteger& v : {x, y}) {
        Bytes body = v.toTwosComplement();
        body.erase(body.begin(), body.end() - 32);
        point.insert(point.end(), body.begin(), body.end());
    }
    return point;
}
CheckCase ec(const char* name, Bytes point, const char* wording) {
    const std::string message =
        *wording == '\0' ? "" : std::string("The client's point is not ") + wording + " nistp256";
    return {name,
            [point] {
                auto key = PeerValueChecks::checkEcPoint(point, "nistp256", "client");
                EXPECT_NE(key, nullptr);
            },
            message, SshException::KEY_EXCHANGE_FAILED};
}
Bytes offCurve() {
    Bytes point = p256Generator();
    point.back() ^= 1;
    return point;
}
Bytes compressed() {
    Bytes point = p256Generator();
    point.resize(33);
    point[0] = 0x03;  // the base point's y is odd
    return point;
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, PeerValueChecksTest,
    ::testing::Values(dh("DhZero", BigInteger(), false), dh("DhOne", BigInteger::one(), false),
                      dh("DhTwo", BigInteger::fromInt64(2), true), dh("DhPMinusTwo", plus(p(), -2), true),
                      dh("DhPMinusOne", plus(p(), -1), false), dh("DhP", p(), false),
                      dh("DhAboveP", plus(p(), 5), false), k("KOne", BigInteger::one(), false),
                      k("KPMinusOne", plus(p(), -1), false), k("KInside", BigInteger::fromInt64(12345), true),
                      x25519Size("X25519Empty", 0, "client"), x25519Size("X25519Short", 31, "server"),
                      x25519Size("X25519Exact", 32, "client"), x25519Size("X25519Long", 33, "client"),
                      CheckCase{"X25519ZeroSecret", [] { PeerValueChecks::checkX25519Secret(Bytes(32, 0)); },
                                "The curve25519 shared secret is zero", SshException::KEY_EXCHANGE_FAILED},
                      CheckCase{"X25519LastByteSet",
                                [] {
                                    Bytes s(32, 0);
                                    s.back() = 1;
                                    PeerValueChecks::checkX25519Secret(s);
                                },
                                ""},
                      rsa("RsaZero", {}, true), rsa("RsaLimitBits", ofBits(1935), true),
                      rsa("RsaOneBitOver", ofBits(1936), false), rsa("RsaNegative", {0x80, 0x01}, false),
                      rsa(
                          "RsaLeadingZerosDoNotCount",
                          [] {
                              Bytes b = ofBits(1935);
                              b.insert(b.begin(), 4, 0);
                              return b;
                          }(),
                          true),
                      ec("EcOnCurve", p256Generator(), ""),
                      ec("EcCompressed", compressed(), "an uncompressed point of"),
                      ec("EcOffCurve", offCurve(), "a valid point of"),
                      ec("EcInfinity", Bytes{0x00}, "an uncompressed point of"),
                      ec("EcOtherCurveSize", Bytes(97, 0x04), "an uncompressed point of")),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(MpintTest, BodyOfAMagnitude) {
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{0x00, 0x00, 0x12}, {0x12}},
        {{0x80, 0x01}, {0x00, 0x80, 0x01}},
        {{0x00, 0xFF}, {0x00, 0xFF}},
        {{0x00, 0x00}, {}},
        {{0x7F}, {0x7F}},
        {{}, {}},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Mpint::toMpintBody(in), out);
}

}  // namespace
}  // namespace common::ssh::kex
