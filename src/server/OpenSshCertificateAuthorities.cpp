/*
 * Decides whether an OpenSSH user certificate lets a client in under a given user name.
 * isAuthorizedKey asks findRefusal for a reason to say no and accepts the key only when there is
 * none. findRefusal stops at the first check that fails: certificate type, authority and
 * signature, validity period, principals, then critical options. The reason goes to the debug log,
 * while the caller of isAuthorizedKey sees only false. The constructor vets the trusted keys once,
 * so later checks can use them without null tests.
 */
#include "server/OpenSshCertificateAuthorities.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "common/logger/Log.h"
#include "common/policy/CIDRNetwork.h"
#include "common/ssh/components/jce/CriticalOption.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "server/AuthorizedKeysFile.h"

namespace server {

using common::logger::Log;
using common::ssh::components::SshPublicKey;
using common::ssh::components::jce::CriticalOption;
using common::ssh::components::jce::OpenSshCertificate;

namespace {

bool isCertificate(const SshPublicKey& key) {
    // Recognises a certificate by its class or, if another class represents it, by its algorithm
    // name.
    return dynamic_cast<const OpenSshCertificate*>(&key) != nullptr ||
           OpenSshCertificate::isCertificateAlgorithm(key.getAlgorithm());
}

// The one string a critical option's data holds (PROTOCOL.certkeys: the data is itself a
// string); nullopt when the data is anything else.
std::optional<std::string> stringValueOf(const CriticalOption& option) {
    if (!option.getValue()) return std::nullopt;
    try {
        common::util::ByteArrayReader reader(*option.getValue());
        std::string value = reader.readString();
        // Bytes left over after the string make the value malformed: 00 00 00 02 61 62 gives "ab",
        // and one more byte gives nullopt.
        if (reader.available() != 0) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;  // too short for its length field: malformed, which the caller refuses
    }
}

// Whether the comma-separated list of CIDR ranges names the address; nullopt for a malformed
// or empty list, which refuses the certificate like a mismatch.
std::optional<bool> sourceAddressAdmits(std::string_view list, const platform::InetAddress& address) {
    if (list.empty()) return std::nullopt;
    bool admitted = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view entry = list.substr(start, end - start);
        try {
            // The loop goes on after a match, so a malformed entry later in the list still turns
            // the result into nullopt.
            if (common::policy::CIDRNetwork::parse(entry).contains(address)) admitted = true;
        } catch (const platform::IllegalArgumentException&) {
            return std::nullopt;
        }
        start = end + 1;
    }
    return admitted;
}

}  // namespace

OpenSshCertificateAuthorities::OpenSshCertificateAuthorities(std::vector<KeyPtr> authorities,
                                                             const platform::Clock& clock)
    : authorities_(std::move(authorities)), clock_(clock) {
    for (const auto& authority : authorities_) {
        if (!authority) throw platform::IllegalArgumentException("A certificate authority key is null");
        // A certificate's equality compares only its certified key, and OpenSSH refuses chained
        // authorities as well.
        if (isCertificate(*authority))
            throw platform::IllegalArgumentException("A certificate cannot be a certificate authority key");
    }
}

std::shared_ptr<OpenSshCertificateAuthorities> OpenSshCertificateAuthorities::fromFile(
    const std::filesystem::path& path, const platform::Clock& clock) {
    std::vector<KeyPtr> authorities;
    for (auto& entry : AuthorizedKeysFile::parse(platform::readFile(path), path.string()))
        authorities.push_back(std::move(entry.key));
    // A file without keys is an error here, whereas the constructor accepts an empty list, which
    // then trusts no authority.
    if (authorities.empty())
        throw platform::IllegalArgumentException(path.string() + " holds no certificate authority key");
    return std::make_shared<OpenSshCertificateAuthorities>(std::move(authorities), clock);
}

bool OpenSshCertificateAuthorities::isAuthorizedKey(const SshPublicKey& key, std::string_view username,
                                                    brenlow::ssh::Connection& connection) {
    const auto* certificate = dynamic_cast<const OpenSshCertificate*>(&key);
    if (certificate == nullptr) return false;
    const std::optional<std::string> refusal = findRefusal(key, username, connection);
    if (refusal)
        Log::debug("Certificate \"{}\" refused for user {}: {}", common::util::escapeForLog(certificate->getKeyId()),
                   common::util::escapeForLog(username), common::util::escapeForLog(*refusal));
    return !refusal;
}

std::optional<std::string> OpenSshCertificateAuthorities::findRefusal(
    const SshPublicKey& key, std::string_view username, const brenlow::ssh::Connection& connection) const {
    const auto* certificate = dynamic_cast<const OpenSshCertificate*>(&key);
    if (certificate == nullptr) return "not a certificate";
    if (!certificate->isUserCertificate()) {
        return certificate->isHostCertificate()
                   ? std::string("a host certificate")
                   : "unknown certificate type " + std::to_string(certificate->getCertificateType());
    }
    // Comes before the checks below because dates, principals and options prove nothing until a
    // trusted key is known to have signed them.
    if (auto refusal = findAuthorityRefusal(*certificate, key)) return refusal;

    const std::int64_t millis = clock_.currentTimeMillis();
    // Certificate times are whole seconds, so 1700000000999 ms becomes 1700000000. A clock before
    // the epoch gives 0, where a plain cast would give a huge unsigned number.
    const std::uint64_t now = millis > 0 ? static_cast<std::uint64_t>(millis / 1000) : 0;
    // The period includes its start and excludes its end: with 100 and 200, seconds 100 to 199
    // pass and 200 is expired.
    if (now < certificate->getValidAfter().value()) return "not yet valid";
    if (now >= certificate->getValidBefore().value()) return "expired";

    const auto& principals = certificate->getPrincipals();
    if (principals.empty()) return "no principals";
    if (std::find(principals.begin(), principals.end(), username) == principals.end()) return "user is not a principal";

    return findOptionRefusal(*certificate, connection);
}

std::optional<std::string> OpenSshCertificateAuthorities::findAuthorityRefusal(const OpenSshCertificate& certificate,
                                                                               const SshPublicKey& key) const {
    const SshPublicKey* signer = certificate.getSignatureKey();
    if (signer == nullptr) return "no authority key";
    if (isCertificate(*signer)) return "the authority key is a certificate";
    const auto trusted = std::find_if(authorities_.begin(), authorities_.end(),
                                      [&](const KeyPtr& authority) { return authority->equals(*signer); });
    if (trusted == authorities_.end()) return "the authority is not trusted";

    const std::string algorithm = certificate.getSignatureAlgorithm();
    // Both names stand for signatures over SHA-1. An RSA authority gets past this check when it
    // signs with rsa-sha2-256 or rsa-sha2-512.
    if (algorithm == "ssh-rsa" || algorithm == "ssh-dss") return "the authority signed with SHA-1";

    // The decoder checked the signature with the key the certificate carries; check it once more
    // with the trusted key, so acceptance never rests on the carried copy alone. The signed part
    // is the whole encoding up to the final signature string.
    const std::vector<std::uint8_t> encoded = key.getEncoded();
    const std::vector<std::uint8_t>& signature = certificate.getSignature();
    // The 4 is the length field in front of the signature. Testing first matters because the sizes
    // are unsigned: the subtraction below would wrap round for a short encoding.
    if (encoded.size() < signature.size() + 4) return "malformed certificate encoding";
    // With 500 encoded bytes and a 100-byte signature, the first 396 are signed, bytes 396 to 399
    // hold the length and the signature starts at 400.
    const std::size_t signedLength = encoded.size() - signature.size() - 4;
    // Confirms that the encoding ends in this very signature, so the cut at signedLength falls
    // where the signed part stops.
    if (!std::equal(signature.begin(), signature.end(),
                    encoded.begin() + static_cast<std::ptrdiff_t>(signedLength + 4)))
        return "malformed certificate encoding";
    // A check that throws becomes a refusal like any other, so the certificate is denied and the
    // error does not escape to the caller.
    try {
        if (!(*trusted)->verifySignature(signature, std::span(encoded).first(signedLength)))
            return "the authority's signature does not verify";
    } catch (const std::exception& e) {
        return std::string("the authority's signature cannot be checked: ") + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> OpenSshCertificateAuthorities::findOptionRefusal(
    const OpenSshCertificate& certificate, const brenlow::ssh::Connection& connection) {
    std::set<std::string, std::less<>> seen;
    for (const auto& option : certificate.getCriticalOptions()) {
        const std::string& name = option.getName();
        // insert reports false for a name already seen, so a repeated option refuses the
        // certificate even when both copies hold the same value.
        if (!seen.insert(name).second) return "critical option " + name + " given twice";
        if (name == CriticalOption::SOURCE_ADDRESS) {
            const std::optional<std::string> list = stringValueOf(option);
            if (!list) return "malformed source-address";
            const std::optional<bool> admitted =
                sourceAddressAdmits(*list, connection.getRemoteSocketAddress().address);
            if (!admitted) return "malformed source-address";
            if (!*admitted) return "source-address does not admit the client's address";
        } else if (name == CriticalOption::FORCE_COMMAND) {
            // A critical option must be honoured or the certificate refused. Ignoring this one
            // would admit the user without the command limit the authority signed; unknown options
            // are refused below for the same reason.
            return "force-command cannot be enforced";
        } else {
            return "unknown critical option " + name;
        }
    }
    // Reached with no critical options at all, or with a single source-address that admits the
    // client.
    return std::nullopt;
}

}  // namespace server
