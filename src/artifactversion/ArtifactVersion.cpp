/*
 * Resolves the version and optional build date of an artifact. Development system properties are
 * consulted first and bypass everything else; otherwise a process-wide cache, guarded by its
 * mutex, answers repeated lookups. On a miss the installer's parameter file is read, then the
 * version recorded at build time is considered, then a fixed placeholder, so a lookup that finds
 * no source still yields a version.
 */
#include "artifactversion/ArtifactVersion.h"

#include <tinyxml2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/util/BuildVersion.h"
#include "platform/Clock.h"
#include "platform/LocalTime.h"
#include "platform/Properties.h"

namespace artifactversion {

// An empty build date is stored as no date, so readers need to test only for presence.
VersionDetails::VersionDetails(std::string version, std::optional<std::string> buildDate)
    : version_(std::move(version)),
      buildDate_(buildDate && !buildDate->empty() ? std::move(buildDate) : std::nullopt) {}

// Leaves this object unchanged; passing nullopt or an empty string gives a copy without a date.
VersionDetails VersionDetails::withBuildDate(std::optional<std::string> buildDate) const {
    return VersionDetails(version_, std::move(buildDate));
}

namespace {

constexpr std::string_view SNAPSHOT_SUFFIX = "-SNAPSHOT";

// Hold the mutex for every access to the entries, which are keyed as "groupId:artifactId".
struct VersionCache {
    std::mutex mutex;
    std::map<std::string, VersionDetails, std::less<>> entries;
};

VersionCache& cache() {
    // Never destroyed: a lookup may run while the process exits.
    static VersionCache* const instance = std::make_unique<VersionCache>().release();
    return *instance;
}

// Only presence decides: a preferred property set to an empty string still hides the older one.
std::optional<std::string> firstProperty(std::string_view preferred, std::string_view older) {
    if (auto value = platform::SystemProperties::get(preferred)) return value;
    return platform::SystemProperties::get(older);
}

// Today's date in a short, locale-independent style: "M/d/yy".
std::string todayShort() {
    platform::LocalTimeParts today = platform::localTimeParts(platform::systemClock().currentTimeMillis());
    // Only the year is padded: March 7, 2005 gives "3/7/05".
    return std::to_string(today.month) + "/" + std::to_string(today.day) + "/" + (today.year % 100 < 10 ? "0" : "") +
           std::to_string(today.year % 100);
}

// Takes effect only when the flag is true and a version is set; otherwise the normal lookup goes
// on.
std::optional<VersionDetails> developmentOverride() {
    if (!platform::SystemProperties::getBoolean("av.development")) return std::nullopt;
    auto version = firstProperty("av.development.version", "av.devVersion");
    if (!version) return std::nullopt;
    auto buildDate = firstProperty("av.development.buildDate", "av.devBuildDate");
    // Today's date stands in only for an unset property; one set to an empty string ends up as no
    // date.
    return VersionDetails(std::move(*version), buildDate ? std::move(buildDate) : todayShort());
}

// Searches depth-first in document order and returns the first match at any depth; the parent
// itself is not tested.
const tinyxml2::XMLElement* firstDescendant(const tinyxml2::XMLElement* parent, const char* name) {
    for (const tinyxml2::XMLElement* child = parent->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (std::string_view(child->Name()) == name) return child;
        if (const tinyxml2::XMLElement* found = firstDescendant(child, name)) return found;
    }
    return nullptr;
}

// An empty path means that neither the property nor the working directory gave a location.
std::filesystem::path installationDirectory() {
    if (auto dir = platform::SystemProperties::get("install4j.installationDir"); dir && !dir->empty()) return *dir;
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : cwd;
}

// The version in the installer's parameter file; none when the file, its "general" element or
// one of the two attributes is missing, or when the media does not pass the filter.
std::optional<VersionDetails> installerVersion(const std::string& mediaFilter) {
    std::filesystem::path dir = installationDirectory();
    if (dir.empty()) return std::nullopt;
    std::filesystem::path file = dir / ".install4j" / "i4jparams.conf";
    std::error_code error;
    // The error_code overload turns a file system failure into false instead of an exception.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) return std::nullopt;
    const tinyxml2::XMLElement* general = firstDescendant(root, "general");
    if (general == nullptr) return std::nullopt;
    const char* mediaName = general->Attribute("mediaName");
    const char* applicationVersion = general->Attribute("applicationVersion");
    if (mediaName == nullptr || applicationVersion == nullptr) return std::nullopt;
    // "*" accepts any media; any other filter must equal the name exactly, with no pattern
    // matching.
    if (mediaFilter != "*" && mediaFilter != mediaName) return std::nullopt;
    // The attribute text belongs to the local document, so it has to be copied into the result
    // before returning.
    return VersionDetails(applicationVersion, std::nullopt);
}

}  // namespace

VersionDetails ArtifactVersion::readSources(const std::string& mediaFilter, const std::string& groupId,
                                            const std::string& artifactId, std::string_view recordedBuildVersion) {
    std::optional<VersionDetails> result = installerVersion(mediaFilter);
    // The build records no date, so the recorded version only fills a missing result.
    const bool built =
        groupId == BUILD_GROUP_ID && (artifactId == BUILD_ARTIFACT_ID || artifactId == EDITION_ARTIFACT_ID);
    // The recorded version describes this build alone, so other artifacts skip it and get the
    // placeholder.
    if (!result && built && !recordedBuildVersion.empty())
        result.emplace(std::string(recordedBuildVersion), std::nullopt);
    if (!result) result.emplace("DEV_VERSION", std::nullopt);

    const std::string& version = result->version();
    if (version.ends_with(SNAPSHOT_SUFFIX)) {
        // "2.1.0-SNAPSHOT" loses its nine-character suffix and becomes "2.1.0-0"; the build date
        // is kept.
        return VersionDetails(version.substr(0, version.size() - SNAPSHOT_SUFFIX.size()) + "-0", result->buildDate());
    }
    return *result;
}

VersionDetails ArtifactVersion::getVersionDetails(const std::string& mediaFilter, const std::string& groupId,
                                                  const std::string& artifactId) {
    // The override is never cached, so a changed property counts at the next call, and its version
    // keeps any "-SNAPSHOT" suffix.
    if (auto development = developmentOverride()) return *development;

    const std::string key = groupId + ":" + artifactId;
    {
        std::scoped_lock lock(cache().mutex);
        // The returned copy is made while the lock is still held.
        if (auto it = cache().entries.find(key); it != cache().entries.end()) return it->second;
    }
    // The sources are read outside the lock; two first lookups racing for one key may both read
    // them, and the later store wins.
    VersionDetails details = readSources(mediaFilter, groupId, artifactId, common::util::BUILD_VERSION);
    std::scoped_lock lock(cache().mutex);
    cache().entries.insert_or_assign(key, details);
    return details;
}

std::string ArtifactVersion::getVersion(const std::string& mediaFilter, const std::string& groupId,
                                        const std::string& artifactId) {
    return getVersionDetails(mediaFilter, groupId, artifactId).version();
}

}  // namespace artifactversion
