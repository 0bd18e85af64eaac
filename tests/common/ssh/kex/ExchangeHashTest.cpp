// The exchange hash of each family against SHA-256 of the same inputs framed by the wire writer
// and hashed by OpenSSL directly, so a framing slip in either the digest feed or the order shows.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayWriter.h"

namespace common::ssh::kex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::util::BigInteger;
using common::util::ByteArrayWriter;

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr), 1);
    return out;
}

Bytes bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

struct Fixture {
    // Not valid UTF-8: the hash must take the line as sent, byte for byte.
    std::string clientId = "SSH-2.0-client\xff";
    std::string serverId = "SSH-2.0-server";
    Bytes clientKexInit{20, 1, 2, 3};
    Bytes serverKexInit{20, 4, 5};
    Bytes hostKey{0, 0, 0, 3, 'k', 'e', 'y'};
    BigInteger e = BigInteger::fromHex("80");  // top bit set: its mpint takes a leading zero
    BigInteger f = BigInteger::fromHex("7f01");
    Bytes secret{0x00, 0x9A, 0x01};

    ExchangeHash::Inputs inputs() const { return {clientId, serverId, clientKexInit, serverKexInit, hostKey}; }

    void writeCommon(ByteArrayWriter& w) const {
        w.writeBinaryString(bytesOf(clientId));
        w.writeBinaryString(bytesOf(serverId));
        w.writeBinaryString(clientKexInit);
        w.writeBinaryString(serverKexInit);
        w.writeBinaryString(hostKey);
    }
};

struct FamilyCase {
    const char* name;
    std::function<Bytes(components::Digest&, const Fixture&)> hash;
    std::function<void(ByteArrayWriter&, const Fixture&)> tail;
};

class ExchangeHashTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ExchangeHashTest, MatchesTheWireFramingOfItsInputs) {
    const Fixture fx;
    auto digest = components::ComponentManager::getInstance().supportedDigests().getInstance("SHA-256");
    ByteArrayWriter expected;
    fx.writeCommon(expected);
    GetParam().tail(expected, fx);
    EXPECT_EQ(GetParam().hash(*digest, fx), sha256(expected.toByteArray()));
    // The digest is left empty: a second use gives the same value.
    EXPECT_EQ(GetParam().hash(*digest, fx), sha256(expected.toByteArray()));
}

const Bytes Q_C{1, 2, 3, 4};
const Bytes Q_S{5, 6};
const BigInteger P = BigInteger::fromHex("ff03");
const BigInteger G = BigInteger::fromHex("02");

INSTANTIATE_TEST_SUITE_P(Families, ExchangeHashTest,
                         ::testing::Values(FamilyCase{"classic",
                                                      [](components::Digest& d, const Fixture& fx) {
                                                          return ExchangeHash::classic(d, fx.inputs(), fx.e, fx.f,
                                                                                       fx.secret);
                                                      },
                                                      [](ByteArrayWriter& w, const Fixture& fx) {
                                                          w.writeBigInteger(fx.e);
                                                          w.writeBigInteger(fx.f);
                                                          w.writeBinaryString(fx.secret);
                                                      }},
                                           FamilyCase{"publicValues",
                                                      [](components::Digest& d, const Fixture& fx) {
                                                          return ExchangeHash::publicValues(d, fx.inputs(), Q_C, Q_S,
                                                                                            fx.secret);
                                                      },
                                                      [](ByteArrayWriter& w, const Fixture& fx) {
                                                          w.writeBinaryString(Q_C);
                                                          w.writeBinaryString(Q_S);
                                                          w.writeBinaryString(fx.secret);
                                                      }},
                                           FamilyCase{"groupExchange",
                                                      [](components::Digest& d, const Fixture& fx) {
                                                          return ExchangeHash::groupExchange(d, fx.inputs(), 2048, 4096,
                                                                                             8192, P, G, fx.e, fx.f,
                                                                                             fx.secret);
                                                      },
                                                      [](ByteArrayWriter& w, const Fixture& fx) {
                                                          w.writeInt(2048);
                                                          w.writeInt(4096);
                                                          w.writeInt(8192);
                                                          w.writeBigInteger(P);
                                                          w.writeBigInteger(G);
                                                          w.writeBigInteger(fx.e);
                                                          w.writeBigInteger(fx.f);
                                                          w.writeBinaryString(fx.secret);
                                                      }},
                                           FamilyCase{"rsa",
                                                      [](components::Digest& d, const Fixture& fx) {
                                                          return ExchangeHash::rsa(d, fx.inputs(), Q_C, Q_S, fx.secret);
                                                      },
                                                      [](ByteArrayWriter& w, const Fixture& fx) {
                                                          w.writeBinaryString(Q_C);
                                                          w.writeBinaryString(Q_S);
                                                          w.writeBinaryString(fx.secret);
                                                      }}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common::ssh::kex
