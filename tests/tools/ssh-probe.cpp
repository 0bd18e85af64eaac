// ssh-probe: connects with our client, runs one command on an exec channel, copies its standard
// output and error to ours (and our standard input to it, unless -n) and exits with its exit
// status; 255 on a connection or authentication failure, with the message on standard error.
//
//   ssh-probe --host 127.0.0.1 --port 2222 --user me --identity id_ed25519 -- uname -a
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/SshContext.h"
#include "client/ClientTestSupport.h"
#include "client/FirstUseKnownHosts.h"
#include "client/PassphrasePrompt.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/logger/ExceptionText.h"
#include "platform/Console.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 22;
    std::string user;
    std::optional<std::string> password;
    std::optional<std::string> identity;
    std::optional<std::string> passphrase;
    std::optional<std::string> certificate;
    std::optional<std::string> knownHosts;
    client::test::Algorithms algorithms;
    bool noStdin = false;
    std::vector<std::string> command;
};

int run(const Options& options) {
    auto builder = client::SshClient::SshClientBuilder::create();
    builder.withTarget(options.host, options.port).withUsername(options.user);
    if (options.password) builder.withPassword(*options.password);
    if (options.identity) {
        std::shared_ptr<client::PassphrasePrompt> prompt;
        if (options.passphrase) prompt = std::make_shared<client::test::FixedPassphrase>(*options.passphrase);
        if (options.certificate)
            builder.addAuthenticators({std::make_shared<client::PrivateKeyFileAuthenticator>(*options.identity, prompt,
                                                                                             *options.certificate)});
        else
            builder.withPrivateKeyFile(*options.identity, prompt);
    }
    builder.withOnConfiguration([&options](client::SshClientContext& context) {
        client::test::restrictTo(context, options.algorithms);
        if (options.knownHosts)
            context.setHostKeyVerification(std::make_shared<client::FirstUseKnownHosts>(*options.knownHosts));
    });
    auto ssh = builder.build();

    std::string command;
    for (const auto& word : options.command)
        command += (command.empty() ? "" : " ") + word;
    client::test::CommandStreams streams;
    // Straight to the descriptor, as other clients write it: through stdio each piece costs a
    // second system call for the part that tops up stdio's buffer.
    streams.onOut = [](const std::uint8_t* p, std::size_t n) {
        platform::tryWriteStdout(std::string_view(reinterpret_cast<const char*>(p), n));
    };
    streams.onErr = [](const std::uint8_t* p, std::size_t n) { std::fwrite(p, 1, n, stderr); };
    if (!options.noStdin) {
        streams.detachInput = true;
        streams.writeInput = [](brenlow::ssh::ChannelOutputStream& out) {
            std::vector<std::uint8_t> buffer(65536);
            for (;;) {
                auto n = std::fread(buffer.data(), 1, buffer.size(), stdin);
                if (n == 0) return;
                out.write(std::span<const std::uint8_t>(buffer.data(), n));
            }
        };
    }
    client::test::CommandResult result;
    try {
        result = client::test::runCommand(*ssh, command, streams);
    } catch (const std::exception& failure) {
        // A step that failed because the connection ended says less than the end itself.
        auto reason = ssh->disconnectReason();
        if (!reason) throw;
        throw std::runtime_error(std::string(failure.what()) + ": " + common::logger::exceptionMessage(reason));
    }
    std::fflush(stdout);
    if (result.exitCode == INT32_MIN) {
        // No exit status: say why when the connection ended under the command.
        if (auto reason = ssh->disconnectReason())
            std::fprintf(stderr, "ssh-probe: %s\n", common::logger::exceptionMessage(reason).c_str());
    }
    std::fflush(stderr);
    ssh->close();
    if (result.exitCode == INT32_MIN) return 255;
    return result.exitCode & 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs one command on an SSH server through the library's client."};
    Options options;
    app.add_option("--host", options.host, "server host");
    app.add_option("--port", options.port, "server port");
    app.add_option("--user", options.user, "user name")->required();
    app.add_option("--password", options.password, "password");
    app.add_option("--identity", options.identity, "private key file");
    app.add_option("--passphrase", options.passphrase, "passphrase of the private key file");
    app.add_option("--certificate", options.certificate, "OpenSSH user certificate for the identity");
    app.add_option("--kex", options.algorithms.kex, "the only key exchange offered");
    app.add_option("--cipher", options.algorithms.cipher, "the only cipher offered");
    app.add_option("--mac", options.algorithms.mac, "the only MAC offered");
    app.add_option("--hostkey", options.algorithms.hostKey, "the only host-key algorithm offered");
    app.add_option("--compression", options.algorithms.compression, "the preferred compression");
    app.add_option("--known-hosts", options.knownHosts, "the known-hosts file to check and record in");
    app.add_flag("-n", options.noStdin, "do not send standard input");
    app.add_option("command", options.command, "the command to run")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    int status = 255;
    try {
        status = run(options);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ssh-probe: %s\n", failure.what());
        status = 255;
    }
    brenlow::nio::SshEngine::getDefaultInstance().shutdownNow(false, 0);
    brenlow::ssh::SshContext::shutdown();
    std::fflush(stdout);
    // Our standard input may still be read by a thread blocked on it; the process is done.
    std::_Exit(status);
}
