#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/sftp/SftpLimits.h"
#include "platform/Errors.h"

namespace common::sftp {
namespace {

constexpr std::int32_t kDefaultPacket = 131328;
constexpr std::int32_t kDefaultMaxData = kDefaultPacket - 13;

// Either the returned length or the failure's text.
struct Outcome {
    std::optional<std::int32_t> value;
    std::string failure;
};

template <typename F>
Outcome run(F f) {
    try {
        return {f(), {}};
    } catch (const platform::IOException& e) {
        return {std::nullopt, e.what()};
    }
}

struct DataCase {
    const char* name;
    const char* label;
    std::int64_t length;
    std::int32_t packetLimit;
    std::optional<std::int32_t> value;
    const char* failure;
};

class CheckedDataLengthTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(CheckedDataLengthTest, AcceptsOrRefuses) {
    const auto& c = GetParam();
    auto outcome = run([&] { return SftpLimits::checkedDataLength(c.label, c.length, c.packetLimit); });
    EXPECT_EQ(outcome.value, c.value);
    EXPECT_EQ(outcome.failure, c.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedDataLengthTest,
    ::testing::Values(DataCase{"largest", "SFTP READ", kDefaultMaxData, kDefaultPacket, kDefaultMaxData, ""},
                      DataCase{"one", "SFTP READ", 1, kDefaultPacket, 1, ""},
                      DataCase{"oneOver", "SFTP READ", kDefaultMaxData + 1, kDefaultPacket, std::nullopt,
                               "SFTP READ length 131316 is outside the supported range 1..131315"},
                      DataCase{"zero", "SFTP READ", 0, kDefaultPacket, std::nullopt,
                               "SFTP READ length 0 is outside the supported range 1..131315"},
                      DataCase{"negative", "X", -5, kDefaultPacket, std::nullopt,
                               "X length -5 is outside the supported range 1..131315"},
                      DataCase{"tinyLimit", "SFTP READ", 1, 10, std::nullopt,
                               "SFTP READ length 1 is outside the supported range 1..0"},
                      DataCase{"limitOf13", "SFTP READ", 0, 13, std::nullopt,
                               "SFTP READ length 0 is outside the supported range 1..0"},
                      // Would narrow to 1 if compared after the cast to 32 bits.
                      DataCase{"above32Bits", "SFTP READ", 4294967297LL, kDefaultPacket, std::nullopt,
                               "SFTP READ length 4294967297 is outside the supported range 1..131315"},
                      DataCase{"aboveIntMax", "SFTP READ", 2147483648LL, INT32_MAX, std::nullopt,
                               "SFTP READ length 2147483648 is outside the supported range 1..2147483634"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SftpLimitsTest, CheckedWriteLengthChecksTheRangeFirstThenTheRemainingPayload) {
    EXPECT_EQ(SftpLimits::checkedWriteLength(100, 100, kDefaultMaxData), 100);
    EXPECT_EQ(SftpLimits::checkedWriteLength(kDefaultMaxData, kDefaultMaxData, kDefaultMaxData), kDefaultMaxData);

    EXPECT_EQ(run([] { return SftpLimits::checkedWriteLength(100, 99, kDefaultMaxData); }).failure,
              "SFTP WRITE length 100 exceeds the remaining request payload of 99");
    // Zero is out of range even though it would fit what is left.
    EXPECT_EQ(run([] { return SftpLimits::checkedWriteLength(0, 99, kDefaultMaxData); }).failure,
              "SFTP WRITE length 0 is outside the supported range 1..131315");
    // The range shown is the maximum data length itself.
    EXPECT_EQ(run([] { return SftpLimits::checkedWriteLength(1001, 5000, 1000); }).failure,
              "SFTP WRITE length 1001 is outside the supported range 1..1000");
    EXPECT_EQ(run([] { return SftpLimits::checkedWriteLength(1, 0, 0); }).failure,
              "SFTP WRITE length 1 is outside the supported range 1..0");
}

}  // namespace
}  // namespace common::sftp
