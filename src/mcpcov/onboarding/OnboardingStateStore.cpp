#include "mcpcov/onboarding/OnboardingStateStore.h"

#include <openssl/rand.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "common/util/Base64.h"
#include "platform/Errors.h"
#include "platform/FileSecurity.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"

namespace mcpcov::onboarding {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::size_t KEY_LENGTH = 32;

const std::vector<std::string> DIRECTORY_ACL_PERMISSIONS = {
    "READ_DATA",    "WRITE_DATA",      "APPEND_DATA",      "READ_NAMED_ATTRS", "WRITE_NAMED_ATTRS", "EXECUTE",
    "DELETE_CHILD", "READ_ATTRIBUTES", "WRITE_ATTRIBUTES", "READ_ACL",         "WRITE_ACL",         "WRITE_OWNER",
    "SYNCHRONIZE",  "DELETE"};
const std::vector<std::string> FILE_ACL_PERMISSIONS = {
    "READ_DATA",        "WRITE_DATA", "APPEND_DATA", "READ_NAMED_ATTRS", "WRITE_NAMED_ATTRS", "READ_ATTRIBUTES",
    "WRITE_ATTRIBUTES", "READ_ACL",   "WRITE_ACL",   "WRITE_OWNER",      "SYNCHRONIZE",       "DELETE"};

bool isTrimmable(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isTrimmable(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isTrimmable(text.back()))
        text.remove_suffix(1);
    return text;
}

bool isBlank(const std::optional<std::string>& text) {
    return !text || trim(*text).empty();
}

std::string readAscii(const fs::path& path) {
    std::vector<std::uint8_t> bytes = platform::readRegularFileNoFollow(path);
    for (std::uint8_t b : bytes)
        if (b > 0x7f) throw platform::IOException("File holds bytes outside US-ASCII: " + path.string());
    return std::string(bytes.begin(), bytes.end());
}

void removeQuietly(const fs::path& path) noexcept {
    try {
        if (platform::fileStatus(path, false)) platform::removeEntry(path);
    } catch (const std::exception&) {
        // A stray temporary file is harmless; the failure that matters is the caller's.
    }
}

[[noreturn]] void notInteger(const char* member) {
    throw platform::IOException(std::string("Onboarding state field ") + member + " must be an integer");
}

std::optional<std::int64_t> readIntegral(const Json& tree, const char* member, std::int64_t min, std::int64_t max) {
    auto it = tree.find(member);
    if (it == tree.end() || it->is_null()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(max)) notInteger(member);
        return static_cast<std::int64_t>(value);
    }
    if (!it->is_number_integer()) notInteger(member);
    auto value = it->get<std::int64_t>();
    if (value < min || value > max) notInteger(member);
    return value;
}

std::optional<std::string> readText(const Json& tree, const char* member) {
    auto it = tree.find(member);
    if (it == tree.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw platform::IOException(std::string("Onboarding state field ") + member + " must be a string");
    return it->get<std::string>();
}

bool readBool(const Json& tree, const char* member) {
    auto it = tree.find(member);
    if (it == tree.end() || it->is_null()) return false;
    if (!it->is_boolean())
        throw platform::IOException(std::string("Onboarding state field ") + member + " must be a boolean");
    return it->get<bool>();
}

#define MCPCOV_STATE_READ_INT(name)                                                                                  \
    static_cast<std::int32_t>(                                                                                       \
        readIntegral(tree, name, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()) \
            .value_or(1))
#define MCPCOV_STATE_READ_BOOL(name) readBool(tree, name)
#define MCPCOV_STATE_READ_TEXT(name) readText(tree, name)
#define MCPCOV_STATE_READ_NINT(name)                                                          \
    [&]() -> std::optional<std::int32_t> {                                                    \
        auto v = readIntegral(tree, name, std::numeric_limits<std::int32_t>::min(),           \
                              std::numeric_limits<std::int32_t>::max());                      \
        return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt; \
    }()
#define MCPCOV_STATE_READ_NLONG(name) \
    readIntegral(tree, name, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())

template <typename T>
Json toJson(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}
template <typename T>
Json toJson(const T& value) {
    return Json(value);
}

const std::set<std::string, std::less<>>& knownMembers() {
    static const std::set<std::string, std::less<>> names = {
#define MCPCOV_STATE_NAME(kind, name, initial) #name,
        MCPCOV_ONBOARDING_STATE_FIELDS(MCPCOV_STATE_NAME)
#undef MCPCOV_STATE_NAME
    };
    return names;
}

Json parseDocument(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw platform::IOException("Onboarding state is not a valid JSON document", std::current_exception());
    }
}

}  // namespace

std::string OnboardingStateStore::encode(const State& state) {
    Json document = Json::object();
#define MCPCOV_STATE_ENCODE(kind, name, initial) document[#name] = toJson(state.name);
    MCPCOV_ONBOARDING_STATE_FIELDS(MCPCOV_STATE_ENCODE)
#undef MCPCOV_STATE_ENCODE
    if (state.unknownMembers.is_object()) {
        for (auto it = state.unknownMembers.begin(); it != state.unknownMembers.end(); ++it)
            if (!knownMembers().contains(it.key())) document[it.key()] = it.value();
    }
    try {
        return document.dump();
    } catch (const nlohmann::json::exception&) {
        throw platform::IOException("Onboarding state holds text that is not valid UTF-8", std::current_exception());
    }
}

OnboardingStateStore::State OnboardingStateStore::decode(const Json& tree) {
    if (!tree.is_object()) throw platform::IOException("Onboarding state must be a JSON object");
    State state;
#define MCPCOV_STATE_DECODE(kind, name, initial) state.name = MCPCOV_STATE_READ_##kind(#name);
    MCPCOV_ONBOARDING_STATE_FIELDS(MCPCOV_STATE_DECODE)
#undef MCPCOV_STATE_DECODE
    if (state.version != 1)
        throw platform::IOException("Onboarding state version is not supported: " + std::to_string(state.version));
    if (isBlank(state.setupKey) || isBlank(state.localMcpToken))
        throw platform::IOException("Onboarding state is missing required credentials");
    const State defaults;
    if (!state.covrelClientId) state.covrelClientId = defaults.covrelClientId;
    if (!state.nodeName) state.nodeName = defaults.nodeName;
    if (!state.serviceName) state.serviceName = defaults.serviceName;
    if (!state.serviceDescription) state.serviceDescription = defaults.serviceDescription;
    for (auto it = tree.begin(); it != tree.end(); ++it)
        if (!knownMembers().contains(it.key())) state.unknownMembers[it.key()] = it.value();
    return state;
}

OnboardingStateStore::OnboardingStateStore(const fs::path& directory)
    : OnboardingStateStore(directory, platform::FileSecurity::system()) {}

OnboardingStateStore::OnboardingStateStore(const fs::path& directory, platform::FileSecurity& security)
    : security_(security), directory_(fs::absolute(directory).lexically_normal()) {
    if (directory_.has_filename() == false && directory_.has_parent_path() && directory_ != directory_.root_path())
        directory_ = directory_.parent_path();
    statePath_ = directory_ / STATE_FILE;
    makeDirectoryPrivate();
    common::util::SecretBytes key = loadOrCreateKey();
    cipher_ = std::make_unique<pellix::registration::crypto::AesGcmSecretCipher>(key.span());
    current_ = loadOrCreateState();
}

void OnboardingStateStore::makeDirectoryPrivate() {
    auto status = platform::fileStatus(directory_, false);
    if (status && status->type != platform::FileType::DIRECTORY)
        throw platform::IOException("Onboarding state path is not a directory");
    platform::createDirectories(directory_, false);
    restrictToOwner(directory_, true);
    verifyOwnerOnly(directory_, true);
}

void OnboardingStateStore::restrictToOwner(const fs::path& path, bool directory) {
    if (security_.supportsPosixPermissions(path)) {
        security_.setPosixPermissions(path, directory ? 0700 : 0600);
        return;
    }
    if (!security_.hasAclView(path))
        throw platform::IOException("This filesystem cannot protect onboarding secrets with an owner ACL");
    platform::AclEntry entry;
    entry.type = platform::AclEntryType::ALLOW;
    entry.principal = security_.owner(path);
    entry.permissions = directory ? DIRECTORY_ACL_PERMISSIONS : FILE_ACL_PERMISSIONS;
    if (directory) entry.flags = {"FILE_INHERIT", "DIRECTORY_INHERIT"};
    security_.setAcl(path, {entry});
}

void OnboardingStateStore::verifyOwnerOnly(const fs::path& path, bool directory) {
    if (security_.supportsPosixPermissions(path)) {
        const unsigned allowed = directory ? 0700u : 0600u;
        if ((security_.posixPermissions(path) & ~allowed) != 0) {
            const char* mode = directory ? "700" : "600";
            throw platform::IOException("Onboarding state path is accessible to other accounts: " + path.string() +
                                        "; restrict it with chmod " + mode + " " + path.string());
        }
        return;
    }
    if (!security_.hasAclView(path)) return;
    const std::string owner = security_.owner(path);
    const std::vector<platform::AclEntry> entries = security_.acl(path);
    bool ownerAllowed = false;
    for (const platform::AclEntry& entry : entries) {
        if (entry.principal != owner)
            throw platform::IOException("Onboarding state path has a non-owner ACL entry: " + path.string());
        if (entry.type == platform::AclEntryType::ALLOW) ownerAllowed = true;
    }
    if (!ownerAllowed) throw platform::IOException("Onboarding state path has no owner ACL entry: " + path.string());
}

fs::path OnboardingStateStore::createOwnerOnlyTemporaryFile(const std::string& prefix) {
    const bool posix = security_.supportsPosixPermissions(directory_);
    if (!posix) {
        if (!security_.hasAclView(directory_))
            throw platform::IOException(
                "This filesystem cannot protect onboarding secrets with POSIX or ACL permissions");
        verifyOwnerOnly(directory_, true);
    }
    fs::path file = platform::createUniqueOwnerOnlyFile(directory_, prefix, ".tmp");
    try {
        if (!posix) restrictToOwner(file, false);
        verifyOwnerOnly(file, false);
    } catch (...) {
        removeQuietly(file);
        throw;
    }
    return file;
}

common::util::SecretBytes OnboardingStateStore::loadOrCreateKey() {
    const fs::path keyPath = directory_ / KEY_FILE;
    if (!platform::fileStatus(keyPath, false)) {
        common::util::SecretBytes key(KEY_LENGTH);
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
            throw platform::IOException("RAND_bytes failed while making the onboarding key");
        const std::string text = common::util::Base64::encodeBytes(key.span(), true);
        const fs::path temp = createOwnerOnlyTemporaryFile(".onboarding-key-");
        bool published = false;
        try {
            platform::overwriteFileSynced(temp,
                                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            // Published without replacing: of two first starts in one directory, one key wins and
            // both go on with it, so neither is left with a state that the other's key cannot read.
            platform::publishHardLink(temp, keyPath);
            published = true;
        } catch (const platform::FileAlreadyExistsException&) {
            // Another process was first; its key is read below.
        } catch (const platform::HardLinksUnsupportedException&) {
            removeQuietly(temp);
            throw platform::IOException("Filesystem does not support atomic no-clobber file publication",
                                        std::current_exception());
        } catch (...) {
            removeQuietly(temp);
            throw;
        }
        removeQuietly(temp);
        if (published) return key;
    }
    auto status = platform::fileStatus(keyPath, false);
    if (!status || status->type != platform::FileType::REGULAR)
        throw platform::IOException("Onboarding encryption key is not a regular file");
    verifyOwnerOnly(keyPath, false);
    std::string text = readAscii(keyPath);
    std::vector<std::uint8_t> decoded;
    try {
        decoded = common::util::Base64::decodeStrict(trim(text));
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
    common::util::SecretBytes key(std::move(decoded));
    if (key.size() != KEY_LENGTH) throw platform::IOException("Onboarding encryption key must contain 32 bytes");
    return key;
}

OnboardingStateStore::State OnboardingStateStore::loadOrCreateState() {
    if (!platform::fileStatus(statePath_, false)) {
        State fresh;
        fresh.setupKey = randomToken(32);
        fresh.localMcpToken = randomToken(32);
        try {
            save(fresh, true);
            return fresh;
        } catch (const platform::FileAlreadyExistsException&) {
            // Another process created the first state meanwhile; everybody uses that one.
        }
    }
    auto status = platform::fileStatus(statePath_, false);
    if (!status || status->type != platform::FileType::REGULAR)
        throw platform::IOException("Onboarding state is not a regular file: " + statePath_.string());
    verifyOwnerOnly(statePath_, false);
    const std::string plaintext = cipher_->decrypt(readAscii(statePath_));
    return decode(parseDocument(plaintext));
}

void OnboardingStateStore::save(const State& state, bool firstWrite) {
    const std::string text = cipher_->encrypt(encode(state));
    const fs::path temp = createOwnerOnlyTemporaryFile(".onboarding-");
    try {
        platform::overwriteFileSynced(temp, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (firstWrite) {
            try {
                platform::publishHardLink(temp, statePath_);
            } catch (const platform::HardLinksUnsupportedException&) {
                throw platform::IOException("Filesystem does not support atomic no-clobber file publication",
                                            std::current_exception());
            }
        } else {
            platform::moveReplacing(temp, statePath_);
        }
    } catch (...) {
        removeQuietly(temp);
        throw;
    }
    removeQuietly(temp);
}

OnboardingStateStore::State OnboardingStateStore::copy(const State& state) const {
    try {
        return decode(parseDocument(encode(state)));
    } catch (const platform::IOException&) {
        throw platform::IllegalStateException("Unable to copy onboarding state", std::current_exception());
    }
}

OnboardingStateStore::State OnboardingStateStore::snapshot() const {
    std::scoped_lock lock(mutex_);
    return copy(current_);
}

void OnboardingStateStore::update(const std::function<void(State&)>& mutator) {
    std::scoped_lock lock(mutex_);
    State changed = copy(current_);
    mutator(changed);
    save(changed, false);
    current_ = std::move(changed);
}

std::string OnboardingStateStore::localMcpToken() const {
    State state = snapshot();
    if (isBlank(state.localMcpToken))
        throw platform::IllegalStateException("Onboarding state has no local MCP credential");
    return *state.localMcpToken;
}

std::string OnboardingStateStore::randomToken(std::size_t bytes) {
    common::util::SecretBytes random(bytes);
    if (bytes > 0 && RAND_bytes(random.data(), static_cast<int>(bytes)) != 1)
        throw platform::IllegalStateException("RAND_bytes failed while making a token");
    std::string text = common::util::Base64::encodeBytes(random.span(), true);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

}  // namespace mcpcov::onboarding
