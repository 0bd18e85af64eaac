#pragma once
// Keys and certificates made by ssh-keygen in a scratch directory, and a connection from a
// chosen address, for the provider tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/SshPublicKey.h"
#include "platform/Files.h"
#include "support/FakeSshTransport.h"
#include "support/TempDir.h"
#include "support/TestSshContext.h"

namespace server::test {

// What the shell command writes to standard output.
inline std::string commandOutput(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

class SshKeygen {
public:
    SshKeygen() : dir_("tolvane-server-keys") {
        if (std::system("command -v ssh-keygen > /dev/null 2>&1") != 0)
            throw std::runtime_error("ssh-keygen is required by the server tests");
    }

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    // Runs the command in the scratch directory with TZ=UTC, so ssh-keygen reads -V times as UTC.
    void mustRun(const std::string& command) const {
        // Grouped, so a redirection of the command's own still goes where the command says.
        const std::string line = "cd '" + dir_.path().string() + "' && { TZ=UTC " + command + "; } > /dev/null 2>&1";
        if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    // <dir>/name and <dir>/name.pub.
    void generate(const std::string& name, const std::string& type) const {
        mustRun("ssh-keygen -q -t " + type + " -N '' -C " + name + "@tolvane -f " + name);
    }
    // Signs <subject>.pub with CA key `ca` under `certName`; `options` are further ssh-keygen
    // arguments (-n, -V, -O, -h, -t).
    void certify(const std::string& ca, const std::string& subject, const std::string& certName,
                 const std::string& options) const {
        mustRun("cp " + subject + ".pub " + certName + ".pub && ssh-keygen -q -s " + ca + " -I id-" + certName + " " +
                options + " " + certName + ".pub");
    }
    std::vector<std::uint8_t> read(const std::string& name) const { return platform::readFile(dir_ / name); }
    std::string text(const std::string& name) const {
        auto bytes = read(name);
        return {bytes.begin(), bytes.end()};
    }

private:
    test_support::TempDir dir_;
};

// The key of a .pub or -cert.pub file, decoded (and, for a certificate, its signature checked)
// the way the server decodes an offered key.
inline std::shared_ptr<common::ssh::components::SshPublicKey> loadPublicKey(const SshKeygen& keys,
                                                                            const std::string& name) {
    return common::publickey::SshPublicKeyFileFactory::parse(keys.read(name))->toPublicKey();
}

// A connection whose peer is at `address`, over a fake transport of a test context.
class TestConnection {
public:
    explicit TestConnection(const std::string& address = "127.0.0.1")
        : transport_(std::make_shared<brenlow::ssh::test::FakeSshTransport>(context_)) {
        transport_->setRemoteAddress(brenlow::ssh::test::FakeSshTransport::address(address, 50000));
        connection_ = std::make_shared<brenlow::ssh::Connection>(context_, transport_);
    }
    brenlow::ssh::Connection& operator*() { return *connection_; }

private:
    brenlow::ssh::test::TestSshContext context_;
    std::shared_ptr<brenlow::ssh::test::FakeSshTransport> transport_;
    std::shared_ptr<brenlow::ssh::Connection> connection_;
};

}  // namespace server::test
