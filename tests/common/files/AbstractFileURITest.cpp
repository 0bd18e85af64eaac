/*
 * Runs a table of URIs through AbstractFileURI::validate(), comparing the exact message of each
 * refusal, then checks how the provider turns an accepted URI into a host path. The authority
 * picks a registered root, and the URI's path is placed below it.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/files/AbstractFileNIOProvider.h"
#include "common/files/AbstractFileURI.h"
#include "platform/Errors.h"

namespace common::files {
namespace {

struct UriCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold letters,
    // digits or underscores.
    const char* name;
    const char* uri;
    const char* message;  // null when valid
};

class AbstractFileURITest : public ::testing::TestWithParam<UriCase> {};

TEST_P(AbstractFileURITest, Validates) {
    const UriCase& c = GetParam();
    if (!c.message) {
        EXPECT_NO_THROW(AbstractFileURI::validate(c.uri));
        // Valid cases stop here, because the code below compares against c.message, which is null
        // for them.
        return;
    }
    try {
        AbstractFileURI::validate(c.uri);
        FAIL() << c.uri << " accepted";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), c.message) << c.uri;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uris, AbstractFileURITest,
    ::testing::Values(UriCase{"valid", "abfs://a/p/q", nullptr},
                      UriCase{"upperScheme", "ABFS://a/p", "URI must have abfs scheme"},
                      UriCase{"noScheme", "/a/p", "URI must have abfs scheme"},
                      UriCase{"noAuthority", "abfs:/p", "URI must have an authority"},
                      UriCase{"emptyAuthority", "abfs:///p", "URI must have an authority"},
                      UriCase{"emptyPath", "abfs://a", "URI must have a path"},
                      UriCase{"query", "abfs://a/p?x", "URI must not have a query part"},
                      UriCase{"fragment", "abfs://a/p#f", "URI must not have a fragment part"},
                      // The checks run in order: the path is missing before the query is looked at.
                      UriCase{"pathBeforeQuery", "abfs://a?x", "URI must have a path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AbstractFileNIOProviderTest, MapsToTheRegisteredFileSystem) {
    AbstractFileNIOProvider provider;
    EXPECT_EQ(provider.getScheme(), "abfs");
    // An authority with no registered root is refused; the same authority works once "a" is
    // registered below.
    EXPECT_THROW(provider.getPath("abfs://a/p"), platform::IllegalArgumentException);
    provider.registerFileSystem("a", "/srv/a");
    EXPECT_EQ(provider.getPath("abfs://a/p/q"), std::filesystem::path("/srv/a/p/q"));
    // The ".." steps stop at the registered root: "/../../etc" ends as "etc" below /srv/a and not
    // as the host's /etc.
    EXPECT_EQ(provider.getPath("abfs://a/../../etc"), std::filesystem::path("/srv/a/etc"));
    AbstractFileURI uri("abfs://a/p/q");
    EXPECT_EQ(uri.getAuthority(), "a");
    EXPECT_EQ(uri.getPath(), "/p/q");
}

}  // namespace
}  // namespace common::files
