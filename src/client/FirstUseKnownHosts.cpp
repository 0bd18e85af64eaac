/*
 * Decides whether an offered host key is accepted by comparing it with parsed known-hosts entries,
 * and remembers the key of a host met for the first time. Store::accept reloads changed files,
 * gathers the entries matching the name and tests them in a fixed order: revocations, keys held in
 * memory, recorded keys, certificate authorities. A name with no record goes to record, which
 * appends to the own file or falls back to memory. Objects over the same paths share one Store
 * from a registry, whose mutex covers the lookup and the recording. A refusal over a differing key
 * leaves advice for refusalAdvice to read.
 */
#include "client/FirstUseKnownHosts.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/KnownHostsFile.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "common/util/Arrays.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace client {

using common::logger::Log;
using common::ssh::components::SshKeyFingerprint;
using common::ssh::components::SshPublicKey;
using common::ssh::components::jce::OpenSshCertificate;
using Blob = std::vector<std::uint8_t>;

namespace {

// Lets different spellings of a path give one registry key: "/h/a/../k" and "/h/k" share a store.
// Symbolic links are not resolved. A path that cannot be made absolute is normalised as given.
std::filesystem::path normalised(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// Folds ASCII letters only, whatever the locale: 'H' is 72 - 65 + 97 = 104, which is 'h'. Other
// bytes pass unchanged.
char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal with three iterators reads b for the full
    // length of a.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// "host" from "[host]:port"; any other name unchanged.
std::string bareHost(const std::string& name) {
    if (name.size() > 1 && name.front() == '[') {
        // In "[example.org]:2222" the "]:" is at index 12, so 11 characters from index 1 are
        // returned. The empty host in "[]:22" has it at index 1 and stays unchanged.
        const std::size_t close = name.rfind("]:");
        if (close != std::string::npos && close > 1) return name.substr(1, close - 1);
    }
    return name;
}

std::string fingerprintOf(const SshPublicKey& key) {
    try {
        return SshKeyFingerprint::getFingerprint(key);
    } catch (const std::exception& e) {
        // Only the log line lacks it; the decision stands.
        Log::debug("No fingerprint for the host key: {}", e.what());
        return "(no fingerprint)";
    }
}

// Why a certificate cannot vouch for the host, or none when it can.
std::optional<std::string> certificateProblem(const OpenSshCertificate& certificate, const std::string& host,
                                              std::int64_t nowSeconds) {
    if (!certificate.isHostCertificate()) return "it is not a host certificate";
    // The validity bounds are unsigned. A clock before 1970 counts as 0, since a plain cast would
    // wrap to a huge time.
    const std::uint64_t now = nowSeconds < 0 ? 0 : static_cast<std::uint64_t>(nowSeconds);
    if (now < certificate.getValidAfter().value()) return "it is not yet valid";
    // The end is exclusive: with bounds 100 and 200, second 199 is still valid and 200 has
    // expired.
    if (now >= certificate.getValidBefore().value()) return "it has expired";
    // No critical option is defined for host certificates, so any is one we do not understand.
    if (!certificate.getCriticalOptions().empty()) return "it carries critical options";
    const auto& principals = certificate.getPrincipals();
    // Principals are compared as whole names without regard to ASCII case, so a pattern among them
    // is not expanded. An empty list does not restrict the host.
    if (!principals.empty() && std::none_of(principals.begin(), principals.end(), [&](const std::string& principal) {
            return equalsIgnoreCase(principal, host);
        }))
        return "it does not name " + host;
    return std::nullopt;
}

}  // namespace

// The files of one store with their last parse, and the keys that could not be written. All
// under mutex_, which is held across the file reads and the append: the check and the recording
// of a new host must be one step for every connection of the process.
class FirstUseKnownHosts::Store {
public:
    // ownFile is copied into the member before it is moved into the list. The own file comes last,
    // after the read-only ones, which is also the order in which entries are gathered.
    Store(std::vector<std::filesystem::path> readOnlyFiles, std::filesystem::path ownFile) : ownFile_(ownFile) {
        // An empty own path (no home directory) leaves the store in memory only.
        if (!ownFile.empty()) readOnlyFiles.push_back(std::move(ownFile));
        files_.resize(readOnlyFiles.size());
        for (std::size_t i = 0; i < files_.size(); ++i)
            files_[i].path = std::move(readOnlyFiles[i]);
    }

    // The store every FirstUseKnownHosts over these files uses.
    static std::shared_ptr<Store> forFiles(std::vector<std::filesystem::path> readOnlyFiles,
                                           std::filesystem::path ownFile) {
        // The key is built before the paths are moved into a new store. Own file "/b" with
        // read-only "/a" gives "/b", a newline and "/a", so the role and the order of the files
        // count.
        std::string key = normalised(ownFile).string();
        for (const auto& path : readOnlyFiles)
            key += '\n' + normalised(path).string();
        static std::mutex registryMutex;
        static std::map<std::string, std::shared_ptr<Store>> registry;
        std::lock_guard lock(registryMutex);
        // A new key first gets a null pointer, filled under the same lock. The registry holds on
        // to its stores, so remembered keys outlive the objects that use them.
        auto& store = registry[key];
        if (!store) store = std::make_shared<Store>(std::move(readOnlyFiles), std::move(ownFile));
        return store;
    }

    // The store over the files below the home directory; without a home directory there is
    // nowhere to keep them and the store lives in memory.
    static std::shared_ptr<Store> forHome() {
        const std::filesystem::path home = platform::homeDirectory();
        if (home.empty()) {
            Log::warn("No home directory: host keys are remembered only until the program ends");
            return forFiles({}, {});
        }
        return forFiles({home / USER_KNOWN_HOSTS}, home / OWN_DIRECTORY / OWN_KNOWN_HOSTS);
    }

    // Needs no lock, since the path is const after construction.
    const std::filesystem::path& ownFile() const noexcept { return ownFile_; }

    // Returns true to accept. The checks run from strongest to weakest and the first decisive one
    // returns, so their order is part of the rule. For an ordinary key, plain equals offered and
    // authority stays empty.
    bool accept(const std::string& name, const SshPublicKey& key, std::int64_t nowSeconds) {
        const Blob offered = key.getEncoded();
        Blob plain = offered;
        std::optional<Blob> authority;
        // Decoded again from its blob so that the authority's signature is known to be checked,
        // whoever made the key object.
        std::unique_ptr<SshPublicKey> certificateKey;
        // Borrowed from certificateKey, which must therefore live to the end of the method.
        const OpenSshCertificate* certificate = nullptr;
        if (dynamic_cast<const OpenSshCertificate*>(&key) != nullptr) {
            try {
                certificateKey = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(offered);
                certificate = dynamic_cast<const OpenSshCertificate*>(certificateKey.get());
            } catch (const std::exception& e) {
                Log::debug("The host certificate cannot be verified: {}", e.what());
            }
            // Covers a decode that threw, one that gave another kind of key, and a certificate
            // lacking either inner key. Each is refused before any entry is looked at, so even a
            // recorded plain key cannot rescue it.
            if (certificate == nullptr || certificate->getCertifiedKey() == nullptr ||
                certificate->getSignatureKey() == nullptr) {
                Log::warn("Refusing the host certificate {} offered by {}: its signature does not verify",
                          fingerprintOf(key), name);
                return false;
            }
            plain = certificate->getCertifiedKey()->getEncoded();
            authority = certificate->getSignatureKey()->getEncoded();
        }
        // A certificate matches an entry by its whole blob or by the plain key inside it, so a
        // host recorded by plain key is still recognised once it presents a certificate.
        auto isOffered = [&](const KnownHostEntry& entry) { return entry.hasKey(offered) || entry.hasKey(plain); };

        // Held until return, through record as well. The decoding above uses no shared state and
        // stays outside the lock.
        std::lock_guard lock(mutex_);
        std::vector<const KnownHostEntry*> matching;
        std::vector<const std::filesystem::path*> matchingFiles;  // beside matching, the file of each
        for (CachedFile& file : files_) {
            // Each file is refreshed before pointers to its entries are taken, because a later
            // reload would leave them dangling.
            refresh(file);
            for (const KnownHostEntry& entry : file.parsed.getEntries())
                if (entry.matches(name)) {
                    matching.push_back(&entry);
                    matchingFiles.push_back(&file.path);
                }
        }

        // Revocations are tested before anything that accepts, so a key that is both recorded and
        // revoked is refused. A revoked authority rejects the certificates it signed.
        for (const KnownHostEntry* entry : matching) {
            if (entry->marker != KnownHostEntry::Marker::REVOKED) continue;
            if (isOffered(*entry) || (authority && entry->hasKey(*authority))) {
                Log::warn("The host key {} offered by {} is revoked", fingerprintOf(key), name);
                return false;
            }
        }

        // Looked up by the exact name, unlike file entries, which decide through matches. The
        // iterator is used again below, so nothing may be erased from the map in between.
        const auto unwritten = unwritten_.find(name);
        if (unwritten != unwritten_.end()) {
            for (const Blob& blob : unwritten->second)
                if (common::util::Arrays::areEqual(blob, offered) || common::util::Arrays::areEqual(blob, plain))
                    return true;
        }
        // Only unmarked entries accept a key directly. A key listed as @cert-authority vouches for
        // certificates and is not itself a host key.
        for (const KnownHostEntry* entry : matching)
            if (entry->marker == KnownHostEntry::Marker::NONE && isOffered(*entry)) return true;

        std::optional<std::string> certificateRefusal;
        if (authority) {
            for (const KnownHostEntry* entry : matching) {
                if (entry->marker != KnownHostEntry::Marker::CERT_AUTHORITY || !entry->hasKey(*authority)) continue;
                // Principals are checked against the name without its port. A problem is only
                // noted here, so that the other entries are still tried and a plain mismatch can
                // be told from a failed certificate below.
                certificateRefusal = certificateProblem(*certificate, bareHost(name), nowSeconds);
                if (!certificateRefusal) {
                    Log::debug("Accepted the host certificate of {} signed by a listed authority", name);
                    return true;
                }
            }
        }

        // A revocation records no key for the host; any other entry does.
        const bool recorded = unwritten != unwritten_.end() ||
                              std::any_of(matching.begin(), matching.end(), [](const KnownHostEntry* entry) {
                                  return entry->marker != KnownHostEntry::Marker::REVOKED;
                              });
        // Reached with a record for the name but no match. Falling through to record instead would
        // let any changed key replace trust in the old one.
        if (recorded) {
            if (certificateRefusal) {
                Log::warn("Refusing the host certificate {} offered by {}: {}", fingerprintOf(key), name,
                          *certificateRefusal);
            } else {
                Log::warn("The host key {} offered by {} is not the one recorded for it", fingerprintOf(key), name);
                advice_[name] = mismatchAdvice(name, matching, matchingFiles);
            }
            return false;
        }

        // The plain key is stored even when a certificate was offered, so a renewed certificate
        // over the same key is recognised next time.
        record(name, plain);
        return true;
    }

private:
    // One file with its last parse. The size and modification time are the stamp that refresh
    // compares to decide whether the parse still holds.
    struct CachedFile {
        std::filesystem::path path;
        bool present = false;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified{};
        KnownHostsFile parsed;
    };

    // Parses the file again when it appeared, vanished or changed since the last look.
    static void refresh(CachedFile& file) {
        std::error_code error;
        const bool present = std::filesystem::exists(file.path, error);
        // A missing file is normal and counts as empty, but any other error throws. Treating an
        // unreadable file as empty would make known hosts look new.
        if (error && error != std::errc::no_such_file_or_directory)
            throw platform::IOException("Cannot read " + file.path.string() + ": " + error.message());
        if (!present) {
            file.present = false;
            file.parsed = KnownHostsFile();
            return;
        }
        // The stamp is taken before loading. If the file changes during the load, the stored stamp
        // is the older one and the next look parses again.
        const auto size = std::filesystem::file_size(file.path, error);
        const auto modified =
            error ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(file.path, error);
        // With an error the stamp proves nothing, so the file is parsed each time until its size
        // and time can be read.
        if (!error && file.present && size == file.size && modified == file.modified) return;
        file.parsed = KnownHostsFile::load(file.path);
        file.present = true;
        file.size = error ? 0 : size;
        file.modified = modified;
    }

    // Called by accept with mutex_ held; locking it again here would be an error, as std::mutex is
    // not recursive. The key ends up in the file or in unwritten_, so the next check of the name
    // finds it.
    void record(const std::string& name, const Blob& blob) {
        if (ownFile_.empty()) {
            unwritten_[name].push_back(blob);
            return;
        }
        if (!KnownHostsFile::isWritableHostName(name)) {
            // Written as is it would change what the line matches; keep it for this run only.
            Log::warn("The host name {} cannot be recorded in {}; its key is remembered until the program ends", name,
                      ownFile_.string());
            unwritten_[name].push_back(blob);
            return;
        }
        try {
            std::string line = KnownHostsFile::formatLine(name, blob);
            // A bare file name has no parent, so there is no directory to create. Otherwise the
            // directory must exist before the file is opened.
            if (ownFile_.has_parent_path()) platform::createDirectories(ownFile_.parent_path(), true);
            platform::RandomAccessFile file = platform::RandomAccessFile::open(ownFile_, true);
            const std::int64_t length = file.length();
            if (length > 0) {
                // A last line without its newline would swallow ours.
                std::uint8_t last = 0;
                file.seek(length - 1);
                // The newline goes in front of our line, in the same write, so the existing bytes
                // of the file stay as they are.
                if (file.read({&last, 1}) == 1 && last != '\n') line.insert(line.begin(), '\n');
            }
            file.seek(length);
            // The cached parse is not updated here. The grown size makes the next refresh reload
            // the file and find the new entry.
            file.write(line);
            file.sync();
            file.close();
            Log::info("Recorded the host key of {} in {}", name, ownFile_.string());
        } catch (const std::exception&) {
            // A failed write does not undo the acceptance. The key is held in memory, so a
            // different key for this name is refused later in the run.
            Log::error("Could not record the host key of {} in {}; it is remembered until the program ends",
                       std::current_exception(), name, ownFile_.string());
            unwritten_[name].push_back(blob);
        }
    }

    // Names the first entry that is not a revocation, in file order. matching and files are
    // parallel, so index i must mean the same entry in both. With no such entry, the record can
    // only be a key held in memory, hence the other text.
    static std::string mismatchAdvice(const std::string& name, const std::vector<const KnownHostEntry*>& matching,
                                      const std::vector<const std::filesystem::path*>& files) {
        for (std::size_t i = 0; i < matching.size(); ++i) {
            if (matching[i]->marker == KnownHostEntry::Marker::REVOKED) continue;
            const std::string file = files[i]->string();
            return "The key recorded for " + name + " is in " + file + " at line " +
                   std::to_string(matching[i]->lineNumber) +
                   ". If the host's key was changed on purpose, remove that line (ssh-keygen -R '" + name + "' -f '" +
                   file + "') and connect again.";
        }
        return "Another key was accepted for " + name + " earlier in this run; restart the program to forget it.";
    }

public:
    // Returns a copy, because another connection may replace the stored text once the lock is
    // released.
    std::optional<std::string> advice(const std::string& name) {
        std::lock_guard lock(mutex_);
        const auto it = advice_.find(name);
        if (it == advice_.end()) return std::nullopt;
        return it->second;
    }

private:
    const std::filesystem::path ownFile_;
    std::mutex mutex_;
    // Host name to what to tell about its last refusal for a key other than the recorded one.
    std::map<std::string, std::string> advice_;
    // Sized once in the constructor, in the order the files are searched.
    std::vector<CachedFile> files_;
    // Host name (exactly as given) to keys accepted on first use but not written.
    std::map<std::string, std::vector<Blob>> unwritten_;
};

FirstUseKnownHosts::FirstUseKnownHosts() : store_(Store::forHome()), clock_(platform::systemClock()) {}

FirstUseKnownHosts::FirstUseKnownHosts(std::vector<std::filesystem::path> readOnlyFiles, std::filesystem::path ownFile,
                                       const platform::Clock& clock)
    : store_(Store::forFiles(std::move(readOnlyFiles), std::move(ownFile))), clock_(clock) {}

FirstUseKnownHosts::FirstUseKnownHosts(std::filesystem::path file, const platform::Clock& clock)
    : FirstUseKnownHosts(std::vector<std::filesystem::path>{}, std::move(file), clock) {}

std::shared_ptr<FirstUseKnownHosts> FirstUseKnownHosts::getDefault() {
    // A function-local static is initialised once even when several threads call first, and the
    // pointer lives until the process ends.
    static const std::shared_ptr<FirstUseKnownHosts> instance = std::make_shared<FirstUseKnownHosts>();
    return instance;
}

bool FirstUseKnownHosts::acceptHostKey(const std::string& hostName, const SshPublicKey& key) {
    // Certificate times are in seconds, and the division drops the remainder: 1999 ms becomes 1.
    return store_->accept(hostName, key, clock_.currentTimeMillis() / 1000);
}

std::optional<std::string> FirstUseKnownHosts::refusalAdvice(const std::string& hostName) const {
    return store_->advice(hostName);
}

const std::filesystem::path& FirstUseKnownHosts::getOwnFile() const noexcept {
    return store_->ownFile();
}

}  // namespace client
