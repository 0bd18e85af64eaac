#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/Properties.h"

namespace platform {
namespace {

TEST(PropertiesTest, ConcurrentWritersAndReadersSeeWholeValues) {
    Properties props;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&props, t] {
            for (int i = 0; i < 500; ++i) {
                // Appended: "k" + a temporary trips g++ 12's -Wrestrict false positive at -O2.
                std::string key = "k";
                key += std::to_string(t);
                key += '.';
                key += std::to_string(i % 50);
                props.set(key, std::to_string(i));
                auto value = props.get(key);
                ASSERT_TRUE(value.has_value());
                props.get("shared", "none");
                props.set("shared", std::string("t").append(std::to_string(t)));
            }
        });
    }
    threads.emplace_back([&props] {
        for (int i = 0; i < 200; ++i) {
            for (const auto& [k, v] : props.snapshot())
                ASSERT_FALSE(v.empty()) << k;
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(props.size(), 4u * 50u + 1u);
    EXPECT_EQ(props.get("k3.49"), "499");

    Properties copy = props;
    copy.set("k0.0", "changed");
    EXPECT_EQ(props.get("k0.0"), "450");
    copy.clear();
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_TRUE(props.contains("shared"));
}

TEST(SystemPropertiesTest, ScopedPropertiesRestoreTheEarlierState) {
    const std::string name = "tolvane.test.scoped";
    SystemProperties::remove(name);
    {
        ScopedSystemProperty outer(name, "outer");
        EXPECT_EQ(SystemProperties::get(name), "outer");
        {
            ScopedSystemProperty inner(name, std::nullopt);
            EXPECT_FALSE(SystemProperties::get(name).has_value());
        }
        EXPECT_EQ(SystemProperties::get(name), "outer");
    }
    EXPECT_FALSE(SystemProperties::get(name).has_value());
    EXPECT_EQ(SystemProperties::get(name, "fallback"), "fallback");
}

TEST(SystemPropertiesTest, BooleansAreTrueOnlyForTrueInAnyCase) {
    const std::string name = "tolvane.test.flag";
    struct Case {
        std::optional<std::string> value;
        bool defaultValue;
        bool expected;
    };
    for (const auto& c : {Case{"TRUE", false, true}, Case{"true", false, true}, Case{"tRuE", false, true},
                          Case{"yes", true, false}, Case{"1", true, false}, Case{"", true, false},
                          Case{std::nullopt, true, true}, Case{std::nullopt, false, false}}) {
        ScopedSystemProperty p(name, c.value);
        EXPECT_EQ(SystemProperties::getBoolean(name, c.defaultValue), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(SystemPropertiesTest, IsSeededWithTheUsersEnvironment) {
    EXPECT_EQ(SystemProperties::get("user.home"), homeDirectory().string());
    EXPECT_EQ(SystemProperties::get("os.name"), "Linux");
    EXPECT_EQ(SystemProperties::get("line.separator"), "\n");
    EXPECT_TRUE(SystemProperties::get("user.dir").has_value());
    EXPECT_EQ(SystemProperties::get("user.name"), userName());
}

}  // namespace
}  // namespace platform
