// ssh-serve: serves our SSH server on one loopback address until SIGTERM or SIGINT, logging to
// standard error. With --port 0 it prints the bound port on standard output
// ("listening on 127.0.0.1:PORT").
//
// Logins: --password accepts that password for any user name (over "password" and
// "keyboard-interactive"), --authorized-keys the keys of an OpenSSH authorized_keys file and
// --user-ca the user certificates of the authorities in a file of public keys, each for any user
// name. Without any of them no method is offered and every login fails.
//
// Once logged in: a session runs no shell or command (a shell gets a refusal text) but serves the
// "sftp" subsystem over --sftp-root and, with --manage-keys, the "publickey" subsystem over the
// --authorized-keys file. --allow-forwarding lets every user forward TCP ports both ways and unix
// sockets (remote binds only inside --streamlocal-dir). --future-host-key keys are announced to
// clients for later use.
//
// An address that fails to authenticate 16 times within 5 minutes is refused for 5 hours;
// --ban-threshold, --ban-period and --ban-time change that, --no-ban turns it off.
//
//   ssh-serve --port 0 --host-key ssh_host_ed25519_key --host-key ssh_host_rsa_key --password secret
#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/SshContext.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "common/policy/AuthenticationPolicy.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/policy/FileSystemPolicyBuilder.h"
#include "common/policy/IPPolicy.h"
#include "common/publickey/SshPrivateKeyFile.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/util/Arrays.h"
#include "platform/Resolver.h"
#include "platform/Shutdown.h"
#include "server/AuthorizedKeysFileProvider.h"
#include "server/DefaultAuthenticationMechanismFactory.h"
#include "server/OpenSshCertificateAuthorities.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/PublicKeyManagementPolicy.h"
#include "server/SshServerAcceptor.h"
#include "server/SshServerContext.h"
#include "server/StreamLocalForwardingPolicy.h"
#include "support/SftpRootFileFactory.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 22;
    std::vector<std::string> hostKeys;
    std::string kex;
    std::string cipher;
    std::string mac;
    int maxConnections = -1;
    std::optional<std::string> password;
    std::optional<std::string> authorizedKeys;
    std::optional<std::string> userCa;
    int idleAuthTimeout = -1;
    std::optional<std::string> banner;
    bool allowForwarding = false;
    std::optional<std::string> streamLocalDir;
    std::vector<std::string> futureHostKeys;
    std::optional<std::string> sftpRoot;
    std::optional<int> sftpMaxVersion;
    bool manageKeys = false;
    std::optional<int> banThreshold;
    std::optional<int> banPeriod;
    std::optional<int> banTime;
    bool noBan = false;
    bool debug = false;
};

// The one password of a test server, for every user name.
class FixedPasswordProvider : public server::PasswordAuthenticationProvider {
public:
    explicit FixedPasswordProvider(std::string password) : password_(std::move(password)) {}

    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view, std::string_view password) override {
        return matches(password) ? Verdict::ACCEPTED : Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view, std::string_view, std::string_view) override {
        return false;
    }

private:
    bool matches(std::string_view password) const {
        const auto* given = reinterpret_cast<const std::uint8_t*>(password.data());
        const auto* ours = reinterpret_cast<const std::uint8_t*>(password_.data());
        return common::util::Arrays::constantTimeEquals(std::span(given, password.size()),
                                                        std::span(ours, password_.size()));
    }
    const std::string password_;
};

void configureLogins(server::SshServerContext& context, const Options& options) {
    auto factory = std::dynamic_pointer_cast<server::DefaultAuthenticationMechanismFactory>(
        context.getAuthenticationMechanismFactory());
    if (options.password) {
        factory->addPasswordAuthenticationProvider(std::make_shared<FixedPasswordProvider>(*options.password));
        // The built-in keyboard-interactive dialogue asks for the same password.
        factory->addSupportedMechanism(
            std::string(server::DefaultAuthenticationMechanismFactory::KEYBOARD_INTERACTIVE));
    }
    if (options.authorizedKeys)
        factory->addPublicKeyAuthenticationProvider(
            std::make_shared<server::AuthorizedKeysFileProvider>(*options.authorizedKeys, std::nullopt));
    if (options.userCa)
        factory->addPublicKeyAuthenticationProvider(server::OpenSshCertificateAuthorities::fromFile(*options.userCa));
    if (options.idleAuthTimeout >= 0) context.setIdleAuthenticationTimeoutSeconds(options.idleAuthTimeout);
    if (options.banner) context.getPolicy<common::policy::AuthenticationPolicy>()->setBannerMessage(*options.banner);
}

// ---- Forwarding: --allow-forwarding, --streamlocal-dir, --future-host-key.
void configureForwarding(server::SshServerContext& context, const Options& options) {
    if (options.allowForwarding) {
        // Loopback TCP and unix sockets, listening here for the client (-R) and connecting from
        // here for it (-L, -W), for every user; connects go anywhere since no destination is listed.
        auto policy = std::make_shared<common::forwarding::ForwardingPolicy>();
        policy->allowTCPForwarding();
        policy->allowUnixDomainSocketForwarding();
        context.setPolicy(policy);
    }
    if (options.streamLocalDir)
        context.setPolicy(std::make_shared<server::StreamLocalForwardingPolicy>(
            std::filesystem::absolute(std::filesystem::path(*options.streamLocalDir))));
    for (const auto& file : options.futureHostKeys)
        context.addFutureHostKey(
            common::publickey::SshPrivateKeyFileFactory::parse(std::filesystem::path(file))->toKeyPair(std::nullopt));
}

// ---- Sessions: --sftp-root.
// The "sftp" subsystem serves the directory to every user, who can reach nothing outside it.
// Without the option the context keeps the file-system policy it makes by default, which has no
// file factory, so the subsystem refuses to start and the session's request fails.
void configureSessions(server::SshServerContext& context, const Options& options) {
    if (!options.sftpRoot) return;
    std::error_code failure;
    // Canonical, so that the absolute paths clients are shown are the ones the sandbox admits.
    const auto root = std::filesystem::canonical(*options.sftpRoot, failure);
    if (failure || !std::filesystem::is_directory(root))
        throw std::runtime_error("--sftp-root must name an existing directory: " + *options.sftpRoot);
    auto policy = common::policy::FileSystemPolicy::create();
    policy.withFileFactory(test_support::rootFileFactory(root))
        .withAllowZeroLengthFileUpload(true);  // an empty upload is a file like any other
    if (options.sftpMaxVersion) policy.withSftpVersion(*options.sftpMaxVersion);
    context.setPolicy(policy.build());
}

// ---- Key management: --manage-keys.
// Every logged-in user may then list, add and remove the keys of the --authorized-keys file
// (the one store whose keys log in as any user name).
void configureKeyManagement(server::SshServerContext& context, const Options& options) {
    if (!options.manageKeys) return;
    if (!options.authorizedKeys) throw std::runtime_error("--manage-keys needs --authorized-keys");
    auto policy = std::make_shared<server::PublicKeyManagementPolicy>();
    policy->grantToEveryone();
    context.setPolicy(policy);
}

// ---- The address ban: --ban-threshold, --ban-period, --ban-time, --no-ban.
// By default an address whose 16th failed authentication comes within 5 minutes of its first is
// refused for 5 hours; every client behind one NAT address shares that count.
void configureAddressBan(server::SshServerContext& context, const Options& options) {
    auto policy = context.getPolicy<common::policy::IPPolicy>();
    if (options.noBan) {
        policy->disableTemporaryBanning();
        return;
    }
    if (options.banThreshold) policy->setFailedAuthenticationCountThreshold(*options.banThreshold);
    if (options.banPeriod) policy->setFailedAuthenticationThresholdPeriod(std::chrono::seconds(*options.banPeriod));
    if (options.banTime) policy->setTemporaryBanTime(std::chrono::seconds(*options.banTime));
}

std::mutex stopMutex;
std::condition_variable stopped;
bool stopRequested = false;

int run(const Options& options) {
    auto& logger = common::logger::Log::getDefaultContext();
    logger.reset();  // nothing from a logging.properties in the working directory
    logger.enableConsole(options.debug ? common::logger::Level::DEBUG : common::logger::Level::INFO);
    auto& engine = brenlow::nio::SshEngine::getDefaultInstance();
    if (options.maxConnections >= 0) engine.getContext().setMaximumConnections(options.maxConnections);
    auto context = std::make_shared<server::SshServerContext>(engine, common::ssh::components::SecurityLevel::STRONG);
    for (const auto& file : options.hostKeys)
        context->addHostKey(
            common::publickey::SshPrivateKeyFileFactory::parse(std::filesystem::path(file))->toKeyPair(std::nullopt));
    if (!options.kex.empty()) context->supportedKeyExchanges().removeAllBut(options.kex);
    if (!options.cipher.empty()) {
        context->supportedCiphersCS().removeAllBut(options.cipher);
        context->supportedCiphersSC().removeAllBut(options.cipher);
    }
    if (!options.mac.empty()) {
        context->supportedMacsCS().removeAllBut(options.mac);
        context->supportedMacsSC().removeAllBut(options.mac);
    }
    configureLogins(*context, options);
    configureForwarding(*context, options);
    configureSessions(*context, options);
    configureKeyManagement(*context, options);
    configureAddressBan(*context, options);

    auto address = platform::InetAddress::parseLiteral(options.host);
    if (!address) throw std::runtime_error("--host must be a numeric address: " + options.host);
    auto acceptor = std::make_shared<server::SshServerAcceptor>(*context);
    const int port = acceptor->listen(platform::InetSocketAddress{*address, options.port});
    std::printf("listening on %s:%d\n", options.host.c_str(), port);
    std::fflush(stdout);

    std::unique_lock lock(stopMutex);
    stopped.wait(lock, [] { return stopRequested; });
    acceptor->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::installShutdownSignals(0);
    platform::addShutdownHook("ssh-serve", [] {
        {
            std::lock_guard lock(stopMutex);
            stopRequested = true;
        }
        stopped.notify_all();
    });

    CLI::App app{"Serves the library's SSH server on one address until SIGTERM or SIGINT."};
    Options options;
    app.add_option("--host", options.host, "numeric address to listen on");
    app.add_option("--port", options.port, "port to listen on; 0 picks a free one and prints it");
    app.add_option("--host-key", options.hostKeys, "private host key file (repeatable)")->required();
    app.add_option("--kex", options.kex, "the key exchanges offered, comma-separated");
    app.add_option("--cipher", options.cipher, "the ciphers offered, comma-separated");
    app.add_option("--mac", options.mac, "the MACs offered, comma-separated");
    app.add_option("--max-connections", options.maxConnections, "the connection limit; negative for none");
    app.add_option("--password", options.password, "the password every user name logs in with");
    app.add_option("--authorized-keys", options.authorizedKeys,
                   "OpenSSH authorized_keys file whose keys log in as any user name");
    app.add_option("--user-ca", options.userCa,
                   "file of certificate-authority public keys whose user certificates log in");
    app.add_option("--idle-auth-timeout", options.idleAuthTimeout,
                   "seconds an unauthenticated connection may stay idle; 0 for no limit");
    app.add_option("--banner", options.banner, "text shown to clients before they log in");
    app.add_flag("--debug", options.debug, "log at debug level");
    app.add_flag("--allow-forwarding", options.allowForwarding,
                 "let every user forward TCP ports and unix sockets both ways");
    app.add_option("--streamlocal-dir", options.streamLocalDir,
                   "the directory unix-socket remote forwards may bind in; none without it");
    app.add_option("--future-host-key", options.futureHostKeys,
                   "private host key file announced for later use (repeatable)");
    app.add_option("--sftp-root", options.sftpRoot, "the directory the \"sftp\" subsystem serves");
    app.add_option("--sftp-max-version", options.sftpMaxVersion, "the highest SFTP version served (3 to 6)")
        ->check(CLI::Range(3, 6));
    app.add_flag("--manage-keys", options.manageKeys,
                 "let logged-in users list, add and remove the keys of --authorized-keys");
    app.add_option("--ban-threshold", options.banThreshold,
                   "failed authentications an address may make within --ban-period; the next one bans it "
                   "(default 15)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--ban-period", options.banPeriod,
                   "seconds from an address's first counted failure in which they count (default 300)")
        ->check(CLI::PositiveNumber);
    app.add_option("--ban-time", options.banTime, "seconds a banned address is refused (default 18000)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-ban", options.noBan, "never ban an address for its failed authentications")
        ->excludes("--ban-threshold", "--ban-period", "--ban-time");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    int status = 1;
    try {
        status = run(options);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ssh-serve: %s\n", failure.what());
        status = 1;
    }
    brenlow::nio::SshEngine::getDefaultInstance().shutdownNow(false, 0);
    brenlow::ssh::SshContext::shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
