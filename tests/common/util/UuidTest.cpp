#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/util/Uuid.h"

namespace common::util {
namespace {

TEST(UuidTest, RandomV4IsLowerCaseTextWithVersionAndVariantSet) {
    // Version nibble 4, variant bits 10 (RFC 9562 section 5.4); everything else random.
    static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::set<char> variantDigits;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = Uuid::randomV4();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(std::regex_match(id, pattern)) << id;
        seen.insert(id);
        variantDigits.insert(id[19]);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(variantDigits, (std::set<char>{'8', '9', 'a', 'b'}));  // the two free bits do vary
}

TEST(UuidTest, RandomV4NeverRepeatsAcrossThreads) {
    // Each thread draws from its own batch of random bytes; no two batches may coincide.
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < perThread; ++i)
                drawn[static_cast<std::size_t>(t)].push_back(Uuid::randomV4());
        });
    }
    for (auto& worker : workers)
        worker.join();
    std::set<std::string> seen;
    for (const auto& ids : drawn)
        seen.insert(ids.begin(), ids.end());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
}

}  // namespace
}  // namespace common::util
