#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/DigestFactory.h"
#include "common/ssh/components/jce/AbstractDigest.h"
#include "common/ssh/components/jce/MD5DigestFactory.h"
#include "common/ssh/components/jce/SHA1DigestFactory.h"
#include "common/ssh/components/jce/SHA256DigestFactory.h"
#include "common/ssh/components/jce/SHA384DigestFactory.h"
#include "common/ssh/components/jce/SHA512DigestFactory.h"
#include "common/ssh/components/jce/VectorFile.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::util::BigInteger;
using common::util::ByteArrayWriter;

struct DigestKind {
    std::unique_ptr<DigestFactory> factory;
    std::vector<std::string> names;
    std::size_t outputLength;
};

// In registration order.
std::vector<DigestKind> kinds() {
    std::vector<DigestKind> k;
    k.push_back({std::make_unique<MD5DigestFactory>(), {"MD5"}, 16});
    k.push_back({std::make_unique<SHA1DigestFactory>(), {"SHA-1", "SHA1"}, 20});
    k.push_back({std::make_unique<SHA256DigestFactory>(), {"SHA-256", "SHA256"}, 32});
    k.push_back({std::make_unique<SHA384DigestFactory>(), {"SHA-384", "SHA384"}, 48});
    k.push_back({std::make_unique<SHA512DigestFactory>(), {"SHA-512", "SHA512"}, 64});
    return k;
}

const DigestFactory& factoryNamed(const std::vector<DigestKind>& all, const std::string& name) {
    for (const auto& k : all)
        for (const auto& n : k.names)
            if (n == name) return *k.factory;
    throw std::runtime_error("no digest named " + name);
}

Bytes digestOf(const DigestFactory& factory, const Bytes& data) {
    auto d = factory.create();
    d->putBytes(data);
    return d->doFinal();
}

TEST(DigestTest, FactoriesNameEachDigestInRegistrationOrderAndCreateFreshInstances) {
    for (const auto& k : kinds()) {
        EXPECT_EQ(k.factory->getKeys(), k.names);
        EXPECT_TRUE(k.factory->isEnabledByDefault());
        auto a = k.factory->create();
        auto b = k.factory->create();
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a->doFinal().size(), k.outputLength) << k.names.front();
        EXPECT_EQ(dynamic_cast<AbstractDigest&>(*a).getProvider(), "default");
    }
}

TEST(DigestTest, PublishedVectorsUnderEveryName) {
    const auto all = kinds();
    for (const auto& v : test::loadVectors("digests.txt")) {
        SCOPED_TRACE(v.where());
        const Bytes in = v.bytes("in");
        const int repeat = std::stoi(v.text("repeat"));
        const DigestFactory& factory = factoryNamed(all, v.text("algorithm"));
        for (const auto& name : factory.getKeys()) {
            auto d = factoryNamed(all, name).create();
            for (int i = 0; i < repeat; ++i)
                d->putBytes(in);
            EXPECT_EQ(d->doFinal(), v.bytes("out")) << name;
        }
    }
}

TEST(DigestTest, DoFinalLeavesTheDigestEmptyAndReusable) {
    for (const auto& k : kinds()) {
        SCOPED_TRACE(k.names.front());
        const Bytes empty = digestOf(*k.factory, {});
        const Bytes abc = digestOf(*k.factory, {'a', 'b', 'c'});
        auto d = k.factory->create();
        EXPECT_EQ(d->doFinal(), empty);  // right after construction
        EXPECT_EQ(d->doFinal(), empty);  // and twice in a row
        d->putBytes(Bytes{'a', 'b', 'c'});
        EXPECT_EQ(d->doFinal(), abc);
        d->putBytes(Bytes{'a', 'b', 'c'});
        EXPECT_EQ(d->doFinal(), abc);  // nothing of the first round carried over
        d->putBytes(Bytes{'x', 'y'});
        d->reset();
        d->putBytes(Bytes{'a', 'b', 'c'});
        EXPECT_EQ(d->doFinal(), abc);
    }
}

TEST(DigestTest, PutByteAndSlicesFeedTheSameBytes) {
    const SHA256DigestFactory factory;
    const Bytes data = {'x', 'a', 'b', 'c', 'y'};
    auto bytes = factory.create();
    bytes->putBytes(Bytes{'a'});
    auto single = factory.create();
    single->putByte('a');
    EXPECT_EQ(single->doFinal(), bytes->doFinal());

    auto slice = factory.create();
    slice->putBytes(data, 1, 3);
    EXPECT_EQ(slice->doFinal(), digestOf(factory, {'a', 'b', 'c'}));

    auto outside = factory.create();
    EXPECT_THROW(outside->putBytes(data, 3, 3), platform::IndexOutOfBoundsException);
    EXPECT_THROW(outside->putBytes(data, 6, 0), platform::IndexOutOfBoundsException);
    EXPECT_EQ(outside->doFinal(), digestOf(factory, {}));  // a refused slice feeds nothing
}

// Each SSH-encoded feed must hash exactly the bytes the wire writer produces for the value.
struct FeedCase {
    const char* name;
    std::function<void(Digest&)> feed;
    std::function<void(ByteArrayWriter&)> write;
    Bytes expected;  // the encoding as published, where the case has one
};

TEST(DigestTest, SshEncodedFeedsHashTheWireEncoding) {
    const BigInteger big = BigInteger::fromHex("ff00112233445566778899aabbccddeeff");
    const std::vector<FeedCase> cases = {
        {"int 1", [](Digest& d) { d.putInt(1); }, [](ByteArrayWriter& w) { w.writeInt(1); }, {0, 0, 0, 1}},
        {"int max",
         [](Digest& d) { d.putInt(0xffffffffu); },
         [](ByteArrayWriter& w) { w.writeInt(0xffffffffLL); },
         {0xff, 0xff, 0xff, 0xff}},
        {"string ssh",
         [](Digest& d) { d.putString("ssh"); },
         [](ByteArrayWriter& w) { w.writeString("ssh"); },
         {0, 0, 0, 3, 's', 's', 'h'}},
        {"empty string",
         [](Digest& d) { d.putString(""); },
         [](ByteArrayWriter& w) { w.writeString(""); },
         {0, 0, 0, 0}},
        {"e acute counts UTF-8 bytes",
         [](Digest& d) { d.putString("\xc3\xa9"); },
         [](ByteArrayWriter& w) { w.writeString("\xc3\xa9", "UTF-8"); },
         {0, 0, 0, 2, 0xc3, 0xa9}},
        {"mpint 128",
         [](Digest& d) { d.putBigInteger(BigInteger::fromInt64(128)); },
         [](ByteArrayWriter& w) { w.writeBigInteger(BigInteger::fromInt64(128)); },
         {0, 0, 0, 2, 0x00, 0x80}},
        {"mpint 127",
         [](Digest& d) { d.putBigInteger(BigInteger::fromInt64(127)); },
         [](ByteArrayWriter& w) { w.writeBigInteger(BigInteger::fromInt64(127)); },
         {0, 0, 0, 1, 0x7f}},
        {"mpint -1",
         [](Digest& d) { d.putBigInteger(BigInteger::fromInt64(-1)); },
         [](ByteArrayWriter& w) { w.writeBigInteger(BigInteger::fromInt64(-1)); },
         {0, 0, 0, 1, 0xff}},
        {"mpint 0",
         [](Digest& d) { d.putBigInteger(BigInteger::zero()); },
         [](ByteArrayWriter& w) { w.writeBigInteger(BigInteger::zero()); },
         {0, 0, 0, 0}},
        {"mpint -129",
         [](Digest& d) { d.putBigInteger(BigInteger::fromInt64(-129)); },
         [](ByteArrayWriter& w) { w.writeBigInteger(BigInteger::fromInt64(-129)); },
         {0, 0, 0, 2, 0xff, 0x7f}},
        {"mpint with top bit set",
         [&](Digest& d) { d.putBigInteger(big); },
         [&](ByteArrayWriter& w) { w.writeBigInteger(big); },
         {}},
        {"mpint negative large",
         [&](Digest& d) { d.putBigInteger(big.negate()); },
         [&](ByteArrayWriter& w) { w.writeBigInteger(big.negate()); },
         {}},
        {"an exchange-hash-like sequence",
         [&](Digest& d) {
             d.putString("SSH-2.0-client");
             d.putInt(3);
             d.putBytes(Bytes{1, 2, 3});
             d.putBigInteger(big);
             d.putBigInteger(BigInteger::fromInt64(-1));
         },
         [&](ByteArrayWriter& w) {
             w.writeString("SSH-2.0-client");
             w.writeBinaryString(Bytes{1, 2, 3});
             w.writeBigInteger(big);
             w.writeBigInteger(BigInteger::fromInt64(-1));
         },
         {}},
    };
    for (const auto& k : kinds()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.names.front()) + ": " + c.name);
            ByteArrayWriter writer;
            c.write(writer);
            const Bytes wire = writer.toByteArray();
            if (!c.expected.empty()) {
                EXPECT_EQ(wire, c.expected);
            }
            auto d = k.factory->create();
            c.feed(*d);
            EXPECT_EQ(d->doFinal(), digestOf(*k.factory, wire));
        }
    }
}

TEST(DigestTest, PutStringFeedsMalformedUtf8AsTheWireWriterDoes) {
    const SHA256DigestFactory factory;
    const std::string malformed =
        "a\xff"
        "b";
    ByteArrayWriter writer;
    writer.writeString(malformed, "UTF-8");
    auto d = factory.create();
    d->putString(malformed);
    EXPECT_EQ(d->doFinal(), digestOf(factory, writer.toByteArray()));
}

}  // namespace
}  // namespace common::ssh::components::jce
