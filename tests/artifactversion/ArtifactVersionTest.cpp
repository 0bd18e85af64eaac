/*
 * Exercises how an artifact's version and build date are resolved from three kinds of source:
 * development system properties, an installer parameter file and the version recorded by the
 * build. The fixture points the installation directory at an empty temporary directory and unsets
 * the development properties, so a test starts from the recorded version or the DEV_VERSION
 * fallback. Tests of getVersion and getVersionDetails go through a cache that outlives a single
 * test, so they use artifact names of their own where an earlier answer would matter. Tests that
 * need several answers for one artifact call readSources with the recorded version as an argument.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "artifactversion/ArtifactVersion.h"
#include "common/util/BuildVersion.h"
#include "platform/Properties.h"
#include "support/TempDir.h"

namespace artifactversion {
namespace {

using platform::ScopedSystemProperty;

constexpr const char* GROUP = "com.orvessa";
constexpr const char* ARTIFACT = "tolvane-ssh-mcp";

// An installation directory whose installer parameter file holds `xml`.
void writeInstallerFile(const test_support::TempDir& dir, const std::string& xml) {
    // Succeeds when the directory already exists, so a table-driven test can call this once per
    // row.
    std::filesystem::create_directories(dir / ".install4j");
    // The temporary stream truncates the previous contents and closes at the end of the statement,
    // so the file is complete before the caller reads it.
    std::ofstream(dir.path() / ".install4j" / "i4jparams.conf") << xml;
}

// The second general element is a decoy: a result of 9.9.9 would mean the search went past the
// first one. With attributes lacking mediaName, for instance, the expected answer is the recorded
// 1.0.0.
std::string generalElement(const std::string& attributes) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><variables/><general " + attributes +
           "/><general mediaName=\"later\" applicationVersion=\"9.9.9\"/></config>";
}

// Keeps every source out of a test except those it sets itself.
class ArtifactVersionTest : public ::testing::Test {
protected:
    test_support::TempDir install_{"tolvane-av"};
    // Must follow install_, whose path it reads; members are destroyed in reverse, so the property
    // goes before the directory does.
    ScopedSystemProperty installDir_{"install4j.installationDir", install_.path().string()};
    ScopedSystemProperty development_{"av.development", std::nullopt};
    ScopedSystemProperty devVersion_{"av.devVersion", std::nullopt};
    ScopedSystemProperty developmentVersion_{"av.development.version", std::nullopt};
    ScopedSystemProperty devBuildDate_{"av.devBuildDate", std::nullopt};
    ScopedSystemProperty developmentBuildDate_{"av.development.buildDate", std::nullopt};
};

TEST_F(ArtifactVersionTest, DevelopmentOverrideIsAnsweredWithTodayAndNeverCached) {
    {
        // Upper case on purpose: the value is matched without regard to case, while the precedence
        // table shows that "yes" does not count.
        ScopedSystemProperty on("av.development", "TRUE");
        ScopedSystemProperty version("av.devVersion", "7.0.0-dev");
        VersionDetails details = ArtifactVersion::getVersionDetails("*", GROUP, "dev-override-artifact");
        EXPECT_EQ(details.version(), "7.0.0-dev");
        // Asserted rather than expected, because the next check dereferences the optional.
        ASSERT_TRUE(details.buildDate().has_value());
        // Checks only the shape, such as 1/2/26, so the test does not depend on the day it runs.
        EXPECT_TRUE(std::regex_match(*details.buildDate(), std::regex(R"(\d{1,2}/\d{1,2}/\d{2})")))
            << *details.buildDate();
    }
    // The sources are read now: the override left nothing in the cache.
    writeInstallerFile(install_, generalElement("mediaName=\"unix\" applicationVersion=\"3.1.4\""));
    EXPECT_EQ(ArtifactVersion::getVersion("*", GROUP, "dev-override-artifact"), "3.1.4");
}

TEST_F(ArtifactVersionTest, DevelopmentPropertiesPrecedence) {
    struct Case {
        const char* name;
        std::optional<std::string> development, developmentVersion, devVersion, developmentBuildDate, devBuildDate;
        std::string version;
        std::optional<std::string> buildDate;
    };
    // The rows share one artifact name. The override rows leave nothing cached, but the third
    // caches DEV_VERSION, which the fourth expects too; a later row expecting an installer or
    // recorded version would need another name.
    const Case cases[] = {
        {"new names win", "true", "2.0.0", "1.0.0", "2026-01-02", "2025-01-01", "2.0.0", "2026-01-02"},
        {"older names alone", "true", std::nullopt, "1.0.0", std::nullopt, "2025-01-01", "1.0.0", "2025-01-01"},
        {"not true ignores all", "yes", "2.0.0", "1.0.0", "2026-01-02", std::nullopt, "DEV_VERSION", std::nullopt},
        {"date without version ignored", "true", std::nullopt, std::nullopt, "2026-01-02", std::nullopt, "DEV_VERSION",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSystemProperty development("av.development", c.development);
        ScopedSystemProperty developmentVersion("av.development.version", c.developmentVersion);
        ScopedSystemProperty devVersion("av.devVersion", c.devVersion);
        ScopedSystemProperty developmentBuildDate("av.development.buildDate", c.developmentBuildDate);
        ScopedSystemProperty devBuildDate("av.devBuildDate", c.devBuildDate);
        VersionDetails details = ArtifactVersion::getVersionDetails("*", GROUP, "precedence-artifact");
        EXPECT_EQ(details.version(), c.version);
        // Compares optionals, so an expected nullopt passes only when no date is reported.
        EXPECT_EQ(details.buildDate(), c.buildDate);
    }
}

TEST_F(ArtifactVersionTest, FallbackIsCachedSoLaterSourcesAreNotSeen) {
    EXPECT_EQ(ArtifactVersion::getVersion("*", GROUP, "fallback-artifact"), "DEV_VERSION");
    writeInstallerFile(install_, generalElement("mediaName=\"unix\" applicationVersion=\"3.1.4\""));
    // The installer file now offers 3.1.4, yet the cached fallback still answers for this key.
    EXPECT_EQ(ArtifactVersion::getVersion("*", GROUP, "fallback-artifact"), "DEV_VERSION");
    // Another key reads the sources afresh.
    EXPECT_EQ(ArtifactVersion::getVersion("*", GROUP, "fallback-artifact-2"), "3.1.4");
}

// Both programs of the build, the base one and the edition, have the one version it records.
TEST_F(ArtifactVersionTest, OnlyTheBuiltArtifactsHaveTheBuildVersion) {
    // An empty recorded version resolves to DEV_VERSION, so the equalities below need a real one.
    ASSERT_STRNE(common::util::BUILD_VERSION, "");
    EXPECT_EQ(ArtifactVersion::getVersion("*", GROUP, ARTIFACT), common::util::BUILD_VERSION);
    EXPECT_EQ(ArtifactVersion::getVersion("*", GROUP, "tolvane-ssh-mcp-cov"), common::util::BUILD_VERSION);
    // Sharing a prefix with a built artifact is not enough, and neither is the right artifact
    // under another group.
    EXPECT_EQ(ArtifactVersion::getVersion("*", GROUP, "tolvane-ssh-mcp-other"), "DEV_VERSION");
    EXPECT_EQ(ArtifactVersion::getVersion("*", "com.other", ARTIFACT), "DEV_VERSION");
}

TEST_F(ArtifactVersionTest, RecordedBuildVersion) {
    struct Case {
        const char* recorded;
        const char* version;
    };
    // Only a trailing -SNAPSHOT is rewritten, to -0; followed by -1 it stays as it is.
    const Case cases[] = {
        {"1.4.2", "1.4.2"},
        {"1.5.0-SNAPSHOT", "1.5.0-0"},
        {"1.5.0-SNAPSHOT-1", "1.5.0-SNAPSHOT-1"},
        {"", "DEV_VERSION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        VersionDetails details = ArtifactVersion::readSources("*", GROUP, ARTIFACT, c.recorded);
        EXPECT_EQ(details.version(), c.version);
        EXPECT_FALSE(details.buildDate().has_value());
    }
}

TEST_F(ArtifactVersionTest, InstallerFile) {
    struct Case {
        const char* name;
        std::string xml;
        std::string filter;
        std::string version;
    };
    // Every row records 1.0.0 for the build, so that answer means the file was passed over.
    // Installer versions get the same snapshot rewriting, and a filter other than "*" must equal
    // the mediaName.
    const Case cases[] = {
        {"wins over the build", generalElement("mediaName=\"unix\" applicationVersion=\"2.2.0-SNAPSHOT\""), "*",
         "2.2.0-0"},
        {"nested general element",
         "<config><outer><general mediaName=\"m\" applicationVersion=\"2.3.0\"/></outer></config>", "*", "2.3.0"},
        {"no mediaName", generalElement("applicationVersion=\"2.2.0\""), "*", "1.0.0"},
        {"no applicationVersion", generalElement("mediaName=\"unix\""), "*", "1.0.0"},
        {"not XML", "<config><general mediaName=", "*", "1.0.0"},
        {"no general element", "<config><other mediaName=\"m\" applicationVersion=\"2.2.0\"/></config>", "*", "1.0.0"},
        {"filter names the media", generalElement("mediaName=\"unix\" applicationVersion=\"2.2.0\""), "unix", "2.2.0"},
        {"filter names another media", generalElement("mediaName=\"unix\" applicationVersion=\"2.2.0\""), "windows",
         "1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeInstallerFile(install_, c.xml);
        EXPECT_EQ(ArtifactVersion::readSources(c.filter, GROUP, ARTIFACT, "1.0.0").version(), c.version);
    }
}

TEST_F(ArtifactVersionTest, InstallerFileInTheWorkingDirectoryWhenNoInstallationDirectory) {
    // Hides the fixture's value for this test, leaving the working directory as the place to look.
    ScopedSystemProperty noDir("install4j.installationDir", std::nullopt);
    writeInstallerFile(install_, generalElement("mediaName=\"unix\" applicationVersion=\"4.0.0\""));
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(install_.path());
    std::string version = ArtifactVersion::readSources("*", GROUP, "tolvane-ssh-mcp-cov", "").version();
    // The working directory belongs to the whole process, so it is put back before the check and
    // before the temporary directory is removed.
    std::filesystem::current_path(previous);
    EXPECT_EQ(version, "4.0.0");
}

}  // namespace
}  // namespace artifactversion
