/*
 * Keeps the node's host keys and the authorised cloud keys in files named after one primary key
 * file, and moves both through rotation. loadOrCreate makes sure the primary file exists, and load
 * then fills the host key fields from it and its companions; the cloud keys are instead parsed
 * from their file for each query or change. Changes build the complete new text and pass it to
 * writeFile, which prepares a temporary file before the target name is touched. The mutex is not
 * recursive, so the private load and write helpers leave locking to their callers.
 */
#include "pellix/callback/PersistentHostIdentity.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/publickey/SshKeyPairGenerator.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "platform/Errors.h"
#include "platform/FileSecurity.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"

namespace pellix::callback {
namespace {

namespace fs = std::filesystem;
using common::publickey::SshKeyUtils;
using common::ssh::components::SshKeyPair;

// The trailing space belongs to the prefix, so what follows it on the line is the key text itself.
constexpr std::string_view ACTIVE_PREFIX = "active-key ";

bool entryExists(const fs::path& path) {
    return platform::fileStatus(path, false).has_value();
}

// Owner read and write (and search for a directory), nothing for anybody else.
void restrictToOwner(const fs::path& path, bool directory) {
    platform::FileSecurity& security = platform::FileSecurity::system();
    if (security.supportsPosixPermissions(path)) {
        security.setPosixPermissions(path, directory ? 0700 : 0600);
    } else if (security.hasAclView(path)) {
        platform::AclEntry entry;
        entry.principal = security.owner(path);
        entry.permissions = {"READ_DATA", "WRITE_DATA", "APPEND_DATA", "READ_ATTRIBUTES", "WRITE_ATTRIBUTES",
                             "READ_ACL",  "WRITE_ACL",  "WRITE_OWNER", "SYNCHRONIZE",     "DELETE"};
        if (directory) entry.permissions.insert(entry.permissions.end(), {"EXECUTE", "DELETE_CHILD"});
        security.setAcl(path, {entry});
    }
}

// Being noexcept, it can run inside writeFile's catch block without a second exception displacing
// the one about to be rethrown. A missing path is normal: after a move the temporary name is
// already gone.
void removeQuietly(const fs::path& path) noexcept {
    try {
        if (entryExists(path)) platform::removeEntry(path);
    } catch (const std::exception&) {
        // A stray temporary file is harmless; the failure that matters is the caller's.
    }
}

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Writes `content` through an owner-only temporary file in the target's directory, then either
// replaces the target atomically or publishes it as a new name (FileAlreadyExistsException when
// the name is taken; nothing is replaced).
void writeFile(const fs::path& target, const std::string& prefix, const std::string& content, bool publishNew,
               bool restrictFinal) {
    // Created beside the target because neither a rename nor a hard link can cross filesystems.
    const fs::path temp = platform::createUniqueOwnerOnlyFile(target.parent_path(), prefix, ".tmp");
    try {
        // Narrowed before the content is written, so key text never waits in the file for its
        // permissions.
        restrictToOwner(temp, false);
        platform::overwriteFileSynced(temp, bytesOf(content));
        if (publishNew) {
            try {
                // A hard link fails when the name is taken, where a move would replace it.
                // Afterwards both names lead to the same file, and the removal at the end drops
                // only the temporary one.
                platform::publishHardLink(temp, target);
            } catch (const platform::HardLinksUnsupportedException&) {
                throw platform::IOException("Filesystem does not support atomic no-clobber file publication",
                                            std::current_exception());
            }
        } else {
            platform::moveReplacing(temp, target);
        }
        if (restrictFinal) restrictToOwner(target, false);
    } catch (...) {
        removeQuietly(temp);
        throw;
    }
    removeQuietly(temp);
}

// Permissions are set again on every load, so a key file placed from outside is narrowed before it
// is read.
SshKeyPair readKeyPair(const fs::path& path) {
    restrictToOwner(path, false);
    return SshKeyUtils::getPrivateKey(path, std::nullopt);
}

std::string formattedPrivateKey(const SshKeyPair& pair) {
    return SshKeyUtils::getFormattedKey(pair, std::nullopt);
}

// Replaces whatever stands at the target. The formatted text is a second copy of the private key
// in memory, so it is overwritten on both the normal and the failing path; OPENSSL_cleanse is used
// because a compiler may drop a plain memset on memory about to be freed.
void writePrivateKey(const fs::path& target, const SshKeyPair& pair) {
    std::string text = formattedPrivateKey(pair);
    try {
        writeFile(target, ".callback-rotation-", text, false, false);
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
}

std::string algorithmOf(const SshKeyPair& pair) {
    return pair.getPublicKey()->getAlgorithm();
}

bool sameAlgorithm(const SshKeyPair& a, const SshKeyPair& b) {
    return algorithmOf(a) == algorithmOf(b);
}

// Makes an algorithm name usable as a file name suffix: letters, digits, dot, underscore and
// hyphen stay, anything else becomes a hyphen, so "a/b@c" gives "a-b-c".
std::string fileSafe(const std::string& algorithm) {
    std::string out = algorithm;
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '-';
    return out;
}

// Strips every byte up to 0x20 from both ends, control characters as well as blanks; bytes inside
// the text stay.
std::string trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    return std::string(text);
}

std::string readAscii(const fs::path& path) {
    std::vector<std::uint8_t> bytes = platform::readRegularFileNoFollow(path);
    for (std::uint8_t b : bytes)
        if (b > 0x7f) throw platform::IOException("File holds bytes outside US-ASCII: " + path.string());
    return std::string(bytes.begin(), bytes.end());
}

// The active key is written twice, once behind the prefix and once in the list, because
// loadCloudKeyState refuses a file whose active key is not listed. Keys K1 and K2 with K2 active
// give the lines "active-key K2", "K1", "K2".
std::string encodeCloudKeyState(const PersistentHostIdentity::CloudKeyState& state) {
    std::string text = std::string(ACTIVE_PREFIX) + state.active() + "\n";
    for (const std::string& key : state.keys())
        text += key + "\n";
    return text;
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

PersistentHostIdentity::CloudKeyState::CloudKeyState(std::string active, std::vector<std::string> keys)
    : active_(std::move(active)), keys_(std::move(keys)) {
    // The checks read the members, since the parameters have been moved from. Keys are compared as
    // plain text, so callers must pass canonical forms.
    if (active_.empty()) throw platform::NullPointerException("active");
    if (!contains(keys_, active_)) throw platform::IllegalArgumentException("active key must be present");
}

// Parsing and formatting again gives one spelling per key, which lets the rest of the class
// compare keys as strings: two texts that differ only in a trailing comment come out equal.
std::string PersistentHostIdentity::canonicalPublicKey(const std::string& keyText) {
    auto key = SshKeyUtils::getPublicKey(keyText);
    if (!key) throw platform::IOException("Not a public key");
    return SshKeyUtils::getOpenSSHFormattedKey(*key);
}

std::shared_ptr<PersistentHostIdentity> PersistentHostIdentity::loadOrCreate(const fs::path& privateKeyPath) {
    if (privateKeyPath.empty()) throw platform::NullPointerException("privateKeyPath");
    fs::path path = fs::absolute(privateKeyPath).lexically_normal();
    if (entryExists(path)) return load(path);
    if (path.has_parent_path()) {
        // Noted before the directories are made, because only a parent created here has its
        // permissions changed; an existing directory keeps its own.
        const bool existed = entryExists(path.parent_path());
        platform::createDirectories(path.parent_path(), false);
        if (!existed) restrictToOwner(path.parent_path(), true);
    }
    SshKeyPair pair =
        common::publickey::SshKeyPairGenerator::generateKeyPair(common::publickey::SshKeyPairGenerator::ED25519, 0);
    std::string text = formattedPrivateKey(pair);
    try {
        // Published as a new name, so a key that appeared since the check above is not
        // overwritten. The losing process drops its own pair, and the load at the end reads the
        // winner's file.
        writeFile(path, "callback-host-", text, true, false);
    } catch (const platform::FileAlreadyExistsException&) {
        // Another process published its key first; everybody uses that one.
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
    return load(path);
}

// Takes no lock, because the object is not shared until it is returned. A companion that exists
// but cannot be read makes the whole load fail.
std::shared_ptr<PersistentHostIdentity> PersistentHostIdentity::load(const fs::path& privateKeyPath) {
    std::shared_ptr<PersistentHostIdentity> identity(new PersistentHostIdentity());
    identity->privateKeyPath_ = privateKeyPath;
    SshKeyPair primary = readKeyPair(privateKeyPath);
    const fs::path pendingPath = identity->companion(".pending");
    if (entryExists(pendingPath)) identity->pendingHostKeyPair_ = readKeyPair(pendingPath);
    if (privateKeyPath.has_parent_path()) {
        const std::string prefix = privateKeyPath.filename().string() + ".additional-";
        std::vector<std::string> names;
        for (const std::string& name : platform::listDirectory(privateKeyPath.parent_path()))
            if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
        // Directory order is not fixed; sorting gives the additional keys the same order on each
        // load.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            identity->additionalHostKeyPairs_.push_back(readKeyPair(privateKeyPath.parent_path() / name));
    }
    identity->pendingActivated_ = entryExists(identity->companion(".pending-active"));
    if (entryExists(identity->cloudKeyPath())) {
        restrictToOwner(identity->cloudKeyPath(), false);
        // The result is dropped: the call is there so that a malformed cloud key file fails the
        // load and not the first key check.
        identity->loadCloudKeyState();
    }
    // An activated pending key stands in for the primary only within the same algorithm. With an
    // Ed25519 primary, an activated Ed25519 pending key becomes the host key; an activated ECDSA
    // one leaves the primary in place and is offered beside it by hostKeyPairs.
    const bool usePending = identity->pendingActivated_ && identity->pendingHostKeyPair_ &&
                            sameAlgorithm(primary, *identity->pendingHostKeyPair_);
    identity->hostKeyPair_ = usePending ? *identity->pendingHostKeyPair_ : primary;
    identity->refreshDescription();
    return identity;
}

fs::path PersistentHostIdentity::companion(const std::string& suffix) const {
    return privateKeyPath_.parent_path() / (privateKeyPath_.filename().string() + suffix);
}

fs::path PersistentHostIdentity::cloudKeyPath() const {
    return companion(".authorized-cloud.pub");
}

// Has to follow every change of hostKeyPair_, or the cached text and fingerprint describe the
// previous key. The caller holds the mutex or is still the object's sole owner.
void PersistentHostIdentity::refreshDescription() {
    hostPublicKey_ = SshKeyUtils::getOpenSSHFormattedKey(*hostKeyPair_.getPublicKey());
    hostFingerprint_ = common::ssh::components::SshKeyFingerprint::getFingerprint(*hostKeyPair_.getPublicKey());
}

SshKeyPair PersistentHostIdentity::hostKeyPair() const {
    std::scoped_lock lock(mutex_);
    return hostKeyPair_;
}

std::optional<SshKeyPair> PersistentHostIdentity::pendingHostKeyPair() const {
    std::scoped_lock lock(mutex_);
    return pendingHostKeyPair_;
}

std::string PersistentHostIdentity::hostPublicKey() const {
    std::scoped_lock lock(mutex_);
    return hostPublicKey_;
}

std::string PersistentHostIdentity::hostFingerprint() const {
    std::scoped_lock lock(mutex_);
    return hostFingerprint_;
}

bool PersistentHostIdentity::pendingActivated() const {
    std::scoped_lock lock(mutex_);
    return pendingActivated_;
}

// Copies the fields under the lock and reads the primary file after releasing it. The result is
// the activated pending key alone when it shares the host key's algorithm; otherwise the primary,
// the additional keys and then any activated pending key, in that order.
std::vector<SshKeyPair> PersistentHostIdentity::hostKeyPairs() const {
    SshKeyPair host;
    std::optional<SshKeyPair> pending;
    std::vector<SshKeyPair> additional;
    bool activated;
    {
        std::scoped_lock lock(mutex_);
        host = hostKeyPair_;
        pending = pendingHostKeyPair_;
        additional = additionalHostKeyPairs_;
        activated = pendingActivated_;
    }
    if (activated && pending && sameAlgorithm(*pending, host)) return {*pending};
    std::vector<SshKeyPair> pairs;
    try {
        // Read from disk because the fields hold no separate copy of the primary: hostKeyPair_ may
        // already be the pending key.
        pairs.push_back(SshKeyUtils::getPrivateKey(privateKeyPath_, std::nullopt));
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Unable to reload the primary host key", std::current_exception());
    }
    pairs.insert(pairs.end(), additional.begin(), additional.end());
    if (activated && pending) pairs.push_back(*pending);
    return pairs;
}

// The key is written to its permanent place before the pending files and the fields change, so a
// failed write throws with the rotation still staged and the call can be repeated.
void PersistentHostIdentity::completePendingHostKeyRotation() {
    std::scoped_lock lock(mutex_);
    if (!pendingActivated_ || !pendingHostKeyPair_) return;
    SshKeyPair primary = SshKeyUtils::getPrivateKey(privateKeyPath_, std::nullopt);
    const SshKeyPair pending = *pendingHostKeyPair_;
    if (sameAlgorithm(primary, pending)) {
        writePrivateKey(privateKeyPath_, pending);
        hostKeyPair_ = pending;
    } else {
        // A key of another algorithm does not displace the primary. It gets a file name that load
        // finds by its ".additional-" prefix, and it takes the place of an earlier additional key
        // of the same algorithm, both on disk and in the list.
        writePrivateKey(companion(".additional-" + fileSafe(algorithmOf(pending))), pending);
        std::erase_if(additionalHostKeyPairs_, [&](const SshKeyPair& p) { return sameAlgorithm(p, pending); });
        additionalHostKeyPairs_.push_back(pending);
    }
    // The marker goes first: a stop between the two removals leaves a pending key that is not
    // activated, whereas a marker left alone would activate the next pending key as soon as it was
    // placed.
    removeQuietly(companion(".pending-active"));
    removeQuietly(companion(".pending"));
    pendingHostKeyPair_.reset();
    pendingActivated_ = false;
    refreshDescription();
}

// Takes no lock and must stay that way, since callers already hold the mutex. A missing file is a
// normal answer, but an existing one must list at least one key and name exactly one active key
// from that list.
std::optional<PersistentHostIdentity::CloudKeyState> PersistentHostIdentity::loadCloudKeyState() const {
    const fs::path path = cloudKeyPath();
    if (!entryExists(path)) return std::nullopt;
    const std::string text = readAscii(path);
    std::vector<std::string> keys;
    std::optional<std::string> active;
    int activeLines = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(pos, end - pos));
        // Steps over the line end, counting CR LF as one: in "a\r\nb" the first line ends at 1 and
        // the next starts at 3. On the last line the position passes the text size, which ends the
        // loop.
        pos = end + (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        if (line.empty()) continue;
        if (line.compare(0, ACTIVE_PREFIX.size(), ACTIVE_PREFIX) == 0) {
            active = canonicalPublicKey(line.substr(ACTIVE_PREFIX.size()));
            ++activeLines;
            continue;
        }
        std::string key = canonicalPublicKey(line);
        // Repeated keys collapse onto their first place, so K1, K2, K1 loads as K1, K2.
        if (!contains(keys, key)) keys.push_back(std::move(key));
    }
    if (keys.empty()) throw platform::IOException("Authorized cloud public key file is empty");
    if (activeLines != 1)
        throw platform::IOException("Authorized cloud public key file must contain exactly one active key");
    // The count check above guarantees that an active key was read, so it can be dereferenced
    // here.
    if (!contains(keys, *active))
        throw platform::IOException("Active cloud public key is missing from the authorised key list");
    return CloudKeyState(*active, keys);
}

PersistentHostIdentity::CloudKeyState PersistentHostIdentity::loadExistingCloudKeyState() const {
    auto state = loadCloudKeyState();
    if (!state) throw platform::IllegalStateException("No authorized cloud public key has been persisted");
    return *state;
}

void PersistentHostIdentity::writeCloudKeyState(const CloudKeyState& state, bool publishNew) const {
    writeFile(cloudKeyPath(), "callback-cloud-", encodeCloudKeyState(state), publishNew, true);
}

// The seed file remembers which configured key the stored state grew from. Configured with A, the
// node stores A as both active key and seed; once the proxy has rotated to B, A still matches the
// seed and the answer is B, while an unrelated C is refused. If the configuration then names B,
// the seed becomes B and A no longer matches.
std::string PersistentHostIdentity::authorizeCloudPublicKey(const std::string& keyText) {
    const std::string key = canonicalPublicKey(keyText);
    const fs::path seedPath = companion(".authorized-cloud.seed");
    auto recordSeed = [&] { writeFile(seedPath, "callback-cloud-", key + "\n", false, true); };
    auto existing = loadCloudKeyState();
    if (!existing) {
        try {
            writeCloudKeyState(CloudKeyState(key, {key}), true);
            recordSeed();
            return key;
        } catch (const platform::FileAlreadyExistsException&) {
            // Someone else created the file after the check above. Both sides agree if they were
            // given the same key; otherwise the established one stays.
            existing = loadExistingCloudKeyState();
            if (existing->active() == key) return key;
            throw platform::IllegalStateException("Authorized cloud public key was established concurrently");
        }
    }
    if (existing->active() == key) {
        // The configuration now names the active key (or a file from before the configured key
        // was recorded learns it): a later rotation goes on from this key.
        std::scoped_lock lock(mutex_);
        if (!entryExists(seedPath) || trim(readAscii(seedPath)) != key) recordSeed();
        return key;
    }
    // The configuration keeps the key it was provisioned with while the proxy rotates to new
    // ones, so that key goes on with the stored active key. Any other key is refused: replacing
    // the stored keys would let whoever edits the configuration choose the proxy the node trusts.
    std::scoped_lock lock(mutex_);
    // The state is read again under the lock, so a rotation finished since the first read is
    // reflected in the answer.
    if (entryExists(seedPath) && trim(readAscii(seedPath)) == key) return loadExistingCloudKeyState().active();
    throw platform::IllegalStateException(
        "Authorized cloud public key cannot be changed in place. To trust a new cloud key, stop the node, "
        "delete " +
        cloudKeyPath().string() + " and start it with the new key");
}

// Activates the key at once and keeps the earlier ones listed: K1 active plus a new K2 gives K1,
// K2 with K2 active. A key already listed keeps its place and only becomes active; one already
// active causes no write.
void PersistentHostIdentity::addAuthorizedCloudPublicKey(const std::string& keyText) {
    std::scoped_lock lock(mutex_);
    const std::string key = canonicalPublicKey(keyText);
    CloudKeyState state = loadExistingCloudKeyState();
    if (contains(state.keys(), key) && state.active() == key) return;
    std::vector<std::string> keys = state.keys();
    if (!contains(keys, key)) keys.push_back(key);
    writeCloudKeyState(CloudKeyState(key, keys), false);
}

void PersistentHostIdentity::removeAuthorizedCloudPublicKey(const std::string& keyText) {
    std::scoped_lock lock(mutex_);
    const std::string key = canonicalPublicKey(keyText);
    CloudKeyState state = loadExistingCloudKeyState();
    if (!contains(state.keys(), key)) return;
    std::vector<std::string> keys = state.keys();
    std::erase(keys, key);
    // Thrown before anything is written, so the file keeps its last key; it also guarantees that
    // front() below has an element.
    if (keys.empty()) throw platform::IllegalStateException("Cannot remove the only authorized cloud public key");
    // Removing the active key promotes the first one left: from K1, K2, K3 with K2 active,
    // removing K2 makes K1 active. Removing another key leaves the active one alone.
    std::string active = state.active() == key ? keys.front() : state.active();
    writeCloudKeyState(CloudKeyState(active, keys), false);
}

void PersistentHostIdentity::completeCloudKeyRotation() {
    std::scoped_lock lock(mutex_);
    CloudKeyState state = loadExistingCloudKeyState();
    // A loaded state has at least one key, so fewer than two means the active key already stands
    // alone and no write is needed.
    if (state.keys().size() < 2) return;
    writeCloudKeyState(CloudKeyState(state.active(), {state.active()}), false);
}

// Works without the mutex: a change moves a finished file over the old one, so a reader meets the
// old text or the new, not a partly written one.
std::optional<std::string> PersistentHostIdentity::authorizedCloudPublicKey() const {
    auto state = loadCloudKeyState();
    if (!state) return std::nullopt;
    return state->active();
}

std::vector<std::string> PersistentHostIdentity::authorizedCloudPublicKeys() const {
    std::scoped_lock lock(mutex_);
    auto state = loadCloudKeyState();
    if (!state) return {};
    return state->keys();
}

}  // namespace pellix::callback
