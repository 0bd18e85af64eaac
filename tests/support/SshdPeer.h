#pragma once
// Peers that tests start as programs: a background process stopped by its process id, free
// loopback ports, and an OpenSSH server (`sshd -D -e -f CONFIG`) on 127.0.0.1 with keys and
// configuration of its own in a temporary directory.
//
// Everything here throws platform::IOException when a peer cannot be started, so a missing
// program fails the test that needs it instead of skipping it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/util/Base64.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

namespace test_support {

inline std::string readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw platform::IOException("cannot write " + path.string());
}

// Runs a command line through /bin/sh; answers its wait status.
inline int runShell(const std::string& command) {
    return std::system(command.c_str());
}

// The text in single quotes for /bin/sh.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The SSH blob of an OpenSSH public key line ("ssh-ed25519 AAAA... comment").
inline std::vector<std::uint8_t> publicKeyBlobOf(const std::string& publicKeyLine) {
    std::istringstream fields(publicKeyLine);
    std::string algorithm, base64;
    fields >> algorithm >> base64;
    auto blob = common::util::Base64::decode(base64);
    if (!blob) throw platform::IOException("the public key line holds no Base64 blob");
    return *blob;
}

// The fingerprint of a public key file as `ssh-keygen -l -E sha256` prints it ("SHA256:...");
// `workDir` takes ssh-keygen's output.
inline std::string fingerprintOf(const std::filesystem::path& publicKeyFile, const std::filesystem::path& workDir) {
    const auto out = workDir / "fingerprint.txt";
    if (runShell("ssh-keygen -l -E sha256 -f " + shellQuote(publicKeyFile.string()) + " >" + shellQuote(out.string()) +
                 " 2>&1") != 0)
        throw platform::IOException("ssh-keygen -l failed: " + readTextFile(out));
    std::istringstream fields(readTextFile(out));
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    return fingerprint;
}

// Polls `read` until its text holds `text`; false when the time ran out first.
inline bool awaitText(const std::function<std::string()>& read, std::string_view text,
                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (read().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        platform::Thread::sleepFor(20);
    }
}

// Distinct free ports on 127.0.0.1, free when chosen only: a server told one retries on another
// when its bind fails (onFreePorts), and a port that must refuse is a ClosedPort. The probes
// stay open until all are chosen, since the system
// may hand a just-released port out again.
inline std::vector<int> freePorts(std::size_t count) {
    std::vector<std::shared_ptr<platform::ServerSocketChannel>> probes;
    std::vector<int> ports;
    for (std::size_t i = 0; i < count; ++i) {
        probes.push_back(
            platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0}));
        ports.push_back(probes.back()->getLocalPort());
    }
    for (const auto& probe : probes)
        probe->close();
    return ports;
}

// True when the failure, or one it carries as its cause, is a bind that found its port taken.
inline bool portTaken(const std::exception& failure) {
    if (std::string_view(failure.what()).find("Address already in use") != std::string_view::npos) return true;
    const auto* wrapping = dynamic_cast<const platform::Exception*>(&failure);
    if (wrapping == nullptr || !wrapping->getCause()) return false;
    try {
        std::rethrow_exception(wrapping->getCause());
    } catch (const std::exception& cause) {
        return portTaken(cause);
    } catch (...) {
        return false;
    }
}

// For a server that must be told its ports before it binds them: runs `start(ports)` with
// `count` distinct free ports and answers what it answers. The ports are free only when chosen,
// and another test may bind one before `start` does: then `start` runs again on other ports, up
// to five times. `start` must leave nothing behind when it throws.
template <class Start>
auto onFreePorts(std::size_t count, Start&& start) {
    for (int attempt = 1;; ++attempt) {
        const std::vector<int> ports = freePorts(count);
        try {
            return start(ports);
        } catch (const std::exception& failure) {
            if (attempt >= 5 || !portTaken(failure)) throw;
        }
    }
}

template <class Start>
auto onFreePort(Start&& start) {
    return onFreePorts(1, [&](const std::vector<int>& ports) { return start(ports[0]); });
}

// A port of 127.0.0.1 that refuses connections, and that nothing else can bind while this
// lives: the local end of a loopback connection of its own, which no listener can share (a port
// merely found free could be taken by another test, or be a connect's own source port).
class ClosedPort {
public:
    ClosedPort() : ends_(platform::SocketChannel::openLoopbackPair()) {}
    int port() const { return ends_.first->getLocalAddress().port; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port());
    }

private:
    std::pair<std::shared_ptr<platform::SocketChannel>, std::shared_ptr<platform::SocketChannel>> ends_;
};

// True when something accepts a connection on 127.0.0.1 and the port.
inline bool acceptsConnections(int port) {
    try {
        auto probe =
            platform::SocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), port}, 500);
        probe->close();
        return true;
    } catch (const platform::IOException&) {
        return false;
    }
}

// A program started in the background through the shell, its standard output and error going
// to NAME.log in the directory, and stopped by its process id.
class PeerProcess {
public:
    PeerProcess(const std::string& name, const std::string& command, const std::filesystem::path& dir)
        : name_(name), log_(dir / (name + ".log")) {
        const std::filesystem::path pidFile = dir / (name + ".pid");
        // A peer started again in the same directory must not be read from its predecessor's
        // log: the shell truncates the file only once the background job runs, which can be
        // after a reader has found the old "listening" line. A predecessor still exiting keeps
        // writing to the unlinked file.
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
        std::filesystem::remove(pidFile, ignored);
        int rc = runShell(command + " >" + shellQuote(log_.string()) + " 2>&1 </dev/null & echo $! >" +
                          shellQuote(pidFile.string()));
        if (rc != 0) throw platform::IOException("cannot start " + name);
        try {
            pid_ = std::stol(readTextFile(pidFile));
        } catch (const std::exception&) {
            throw platform::IOException("cannot read the process id of " + name);
        }
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Running, not merely a zombie nobody reaped.
    bool running() const { return pid_ > 0 && alive(pid_); }
    // TERM, and KILL when it is still there two seconds later; the same for the processes it
    // started and has not reaped. A server forks one per connection (sshd for the readiness
    // probe too), and its TERM leaves those running on a loaded machine, orphaned.
    void stop() {
        if (pid_ <= 0) return;
        std::vector<long> children = childrenOf(pid_);
        for (long child : children)
            runShell("kill -TERM " + std::to_string(child) + " 2>/dev/null");
        runShell("kill -TERM " + std::to_string(pid_) + " 2>/dev/null");
        // Forked after the list was taken and before the TERM arrived.
        for (long child : childrenOf(pid_))
            if (std::find(children.begin(), children.end(), child) == children.end()) {
                runShell("kill -TERM " + std::to_string(child) + " 2>/dev/null");
                children.push_back(child);
            }
        auto anyRunning = [&] {
            return running() || std::any_of(children.begin(), children.end(), [](long child) { return alive(child); });
        };
        for (int i = 0; i < 100 && anyRunning(); ++i)
            platform::Thread::sleepFor(20);
        if (anyRunning()) {
            for (long child : children)
                runShell("kill -KILL " + std::to_string(child) + " 2>/dev/null");
            runShell("kill -KILL " + std::to_string(pid_) + " 2>/dev/null");
            for (int i = 0; i < 100 && anyRunning(); ++i)
                platform::Thread::sleepFor(20);
        }
        pid_ = 0;
    }
    long pid() const { return pid_; }
    // True when this process, or one it started, listens on 127.0.0.1 (or every address) and the
    // port: the listener there is this peer's, not another program's that took the port first.
    bool holdsListener(int port) const {
        const std::vector<std::string> inodes = listenerInodes(port);
        if (inodes.empty() || pid_ <= 0) return false;
        std::vector<long> family = {pid_};
        for (std::size_t i = 0; i < family.size(); ++i)
            for (long child : childrenOf(family[i]))
                family.push_back(child);
        for (long member : family) {
            try {
                for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(member) + "/fd")) {
                    std::error_code unreadable;
                    const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
                    for (const std::string& inode : inodes)
                        if (target == "socket:[" + inode + "]") return true;
                }
            } catch (const std::filesystem::filesystem_error&) {
                // Gone while its descriptors were read.
            }
        }
        return false;
    }
    std::string log() const { return readTextFile(log_); }
    const std::filesystem::path& logPath() const { return log_; }
    const std::string& name() const { return name_; }

private:
    // The fields of /proc/PID/stat after the command's closing parenthesis, empty when it is gone
    // (also when it goes while the file is read, which fails the read with "No such process").
    static std::string statFields(long pid) {
        std::string stat;
        try {
            stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
            return {};
        }
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2) : std::string();
    }
    // The inodes of the TCP sockets listening on the port of 127.0.0.1 or of every IPv4 address.
    static std::vector<std::string> listenerInodes(int port) {
        char portHex[8];
        std::snprintf(portHex, sizeof portHex, "%04X", static_cast<unsigned>(port));
        std::vector<std::string> inodes;
        std::istringstream table(readTextFile("/proc/net/tcp"));
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            if (state != "0A") continue;
            if (local == std::string("0100007F:") + portHex || local == std::string("00000000:") + portHex)
                inodes.push_back(inode);
        }
        return inodes;
    }
    static bool alive(long pid) {
        const std::string fields = statFields(pid);
        return !fields.empty() && fields[0] != 'Z';
    }
    static std::vector<long> childrenOf(long parent) {
        std::vector<long> children;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::istringstream fields(statFields(std::stol(name)));
            std::string state;
            long ppid = 0;
            if (fields >> state >> ppid && ppid == parent) children.push_back(std::stol(name));
        }
        return children;
    }

    std::string name_;
    std::filesystem::path log_;
    long pid_ = 0;
};

// Waits until something accepts connections on the port; throws with the peer's log otherwise.
inline void awaitListening(int port, const PeerProcess& process,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process.running()) throw platform::IOException(process.name() + " ended:\n" + process.log());
        if (acceptsConnections(port)) return;
        platform::Thread::sleepFor(50);
    }
    throw platform::IOException(process.name() + " does not listen on " + std::to_string(port) + ":\n" + process.log());
}

// Starts a peer that must be told its port, `command(port)`, on a free port, and waits until it
// listens there itself. The port is free only when chosen: when another program binds it first,
// the peer ends on its failed bind (or the other program answers in its place), and it is started
// again on another port, up to five times. Answers the peer and its port; throws with each try's
// log when none got its port.
inline std::pair<std::unique_ptr<PeerProcess>, int> startOnFreePort(
    const std::string& name, const std::function<std::string(int)>& command, const std::filesystem::path& dir,
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string failures;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freePorts(1)[0];
        auto process = std::make_unique<PeerProcess>(name, command(port), dir);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (process->running() && !process->holdsListener(port) && std::chrono::steady_clock::now() < deadline)
            platform::Thread::sleepFor(50);
        if (process->running() && process->holdsListener(port)) return {std::move(process), port};
        failures += process->log();
        process->stop();
    }
    throw platform::IOException(name + " did not listen on a port of its own:\n" + failures);
}

// Waits until the peer's log holds the text; throws with the log when the peer ends first or the
// text does not come within the time.
inline void awaitLogOrEnd(const PeerProcess& process, std::string_view text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (process.log().find(text) != std::string::npos) return;
        if (!process.running()) {
            if (process.log().find(text) != std::string::npos) return;
            throw platform::IOException(process.name() + " ended:\n" + process.log());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw platform::IOException(process.name() + " did not log \"" + std::string(text) + "\":\n" +
                                        process.log());
        platform::Thread::sleepFor(50);
    }
}

// The port a peer announces on its output after `before` ("listening on 127.0.0.1:PORT" for ours;
// `socat -d -d` says "listening on AF=2 127.0.0.1:PORT", `python3 -u -m http.server` "Serving
// HTTP on 127.0.0.1 port PORT"), once it has; throws with the peer's log when it ends or stays
// silent for 30 seconds. A peer that binds port 0 and says what it got is never beaten to its port.
inline int announcedPort(const PeerProcess& process, std::string_view before = "listening on 127.0.0.1:") {
    const std::string_view LISTENING = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = process.log();
        const auto at = log.find(LISTENING);
        if (at != std::string::npos && log.find('\n', at) != std::string::npos)
            return std::stoi(log.substr(at + LISTENING.size()));
        if (!process.running()) break;
        platform::Thread::sleepFor(50);
    }
    throw platform::IOException(process.name() + " did not start:\n" + process.log());
}

// OpenSSH's server on 127.0.0.1 and a free port, for the life of the object. The directory holds
// the configuration, an Ed25519 host key (and an RSA one on request), a user key whose public
// half is in the authorized keys file, and sshd's standard error (LogLevel DEBUG3 by default).
class SshdPeer {
public:
    static constexpr const char* SSHD = "/usr/sbin/sshd";

    struct Options {
        // Extra configuration lines ("Ciphers aes128-ctr", "KexAlgorithms curve25519-sha256",
        // "RekeyLimit 1M", ...). They are written ahead of the defaults, and sshd keeps the first
        // value of a keyword, so they also override the defaults (LogLevel, PasswordAuthentication).
        std::vector<std::string> config;
        // Adds an RSA host key (3072 bits) after the Ed25519 one.
        bool rsaHostKey = false;
        // Adds an ECDSA P-256 host key.
        bool ecdsaHostKey = false;
        // Certifies the Ed25519 host key with a host CA of the directory (principal 127.0.0.1)
        // and serves the certificate.
        bool hostCertificate = false;
        // Trusts a user CA of the directory (TrustedUserCAKeys); see issueUserCertificate.
        bool userCertificateAuthority = false;
    };

    SshdPeer() : SshdPeer(Options{}) {}
    explicit SshdPeer(Options options) : options_(std::move(options)) {
        if (!std::filesystem::exists(SSHD))
            throw platform::IOException(std::string("sshd is not installed at ") + SSHD);
        keygen("ed25519", dir_ / "host_ed25519_key");
        if (options_.rsaHostKey) keygen("rsa", dir_ / "host_rsa_key");
        if (options_.ecdsaHostKey) keygen("ecdsa", dir_ / "host_ecdsa_key");
        if (options_.hostCertificate) {
            keygen("ed25519", dir_ / "host_ca");
            sign(dir_ / "host_ca", "-h -I tolvane-test-host -n 127.0.0.1", dir_ / "host_ed25519_key.pub");
        }
        if (options_.userCertificateAuthority) keygen("ed25519", dir_ / "user_ca");
        keygen("ed25519", dir_ / "id_ed25519");
        std::filesystem::copy_file(dir_ / "id_ed25519.pub", dir_ / "authorized_keys");
        // sshd refuses to start without its privilege separation directory.
        std::filesystem::create_directories("/run/sshd");
        // Another program may take the chosen port before sshd binds it: sshd then ends, and is
        // started again on another port.
        std::string failures;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freePorts(1)[0];
            writeTextFile(configPath(), configText());
            process_ = std::make_unique<PeerProcess>(
                "sshd", std::string(SSHD) + " -D -e -f " + shellQuote(configPath().string()), dir_.path());
            if (awaitReady()) return;
            failures += process_->log();
            process_->stop();
            process_.reset();
        }
        throw platform::IOException("sshd did not start:\n" + failures);
    }
    ~SshdPeer() { stop(); }
    SshdPeer(const SshdPeer&) = delete;
    SshdPeer& operator=(const SshdPeer&) = delete;

    int port() const noexcept { return port_; }
    platform::InetSocketAddress address() const { return {platform::InetAddress::loopback(), port_}; }
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }
    std::filesystem::path configPath() const { return dir_ / "sshd_config"; }
    // The user the tests log in as: the one running them.
    std::string userName() const { return platform::userName(); }
    // The private half of the authorised user key (OpenSSH format, no passphrase).
    std::filesystem::path userKeyPath() const { return dir_ / "id_ed25519"; }
    // Authorises one more key, given as an OpenSSH public key line; sshd reads the file at every
    // authentication, so this works while it runs.
    void authorize(const std::string& publicKeyLine) const {
        std::ofstream out(dir_ / "authorized_keys", std::ios::app);
        out << publicKeyLine << "\n";
        if (!out) throw platform::IOException("cannot write the authorized keys file");
    }

    // The host key of the type ("ssh-ed25519" or, with rsaHostKey, "ssh-rsa"): its public key
    // line, its SSH blob, and its fingerprint as `ssh-keygen -l -E sha256` prints it
    // ("SHA256:..."). An unknown type throws IllegalArgumentException.
    std::string hostPublicKeyLine(std::string_view type = "ssh-ed25519") const {
        return trimmed(readTextFile(hostKeyPath(type).string() + ".pub"));
    }
    std::vector<std::uint8_t> hostPublicKeyBlob(std::string_view type = "ssh-ed25519") const {
        return publicKeyBlobOf(hostPublicKeyLine(type));
    }
    std::string hostKeyFingerprint(std::string_view type = "ssh-ed25519") const {
        return fingerprintOf(hostKeyPath(type).string() + ".pub", dir_.path());
    }
    std::filesystem::path hostKeyPath(std::string_view type = "ssh-ed25519") const {
        if (type == "ssh-ed25519") return dir_ / "host_ed25519_key";
        if (type == "ssh-rsa" && options_.rsaHostKey) return dir_ / "host_rsa_key";
        if (type == "ecdsa-sha2-nistp256" && options_.ecdsaHostKey) return dir_ / "host_ecdsa_key";
        throw platform::IllegalArgumentException("no host key of type " + std::string(type));
    }

    // With hostCertificate: the host CA's public key line.
    std::string hostCaPublicKeyLine() const { return trimmed(readTextFile(dir_ / "host_ca.pub")); }
    // With userCertificateAuthority: certifies the public key file for the principal and answers
    // the certificate's path (KEY-cert.pub next to it).
    std::filesystem::path issueUserCertificate(const std::filesystem::path& publicKey,
                                               const std::string& principal) const {
        sign(dir_ / "user_ca", "-I tolvane-test-user -n " + shellQuote(principal), publicKey);
        auto name = publicKey.filename().string();
        if (name.size() > 4 && name.ends_with(".pub")) name.resize(name.size() - 4);
        return publicKey.parent_path() / (name + "-cert.pub");
    }
    // A new key pair of the type ("ed25519", "rsa", "ecdsa") in the directory, with an optional
    // passphrase; answers the private key's path.
    std::filesystem::path generateUserKey(const std::string& type, const std::string& name,
                                          const std::string& passphrase = "", const std::string& extra = "") const {
        const auto file = dir_ / name;
        const auto out = dir_ / "keygen.log";
        if (runShell("ssh-keygen -q -t " + type + " " + extra + " -N " + shellQuote(passphrase) +
                     " -C tolvane-test -f " + shellQuote(file.string()) + " >" + shellQuote(out.string()) + " 2>&1") !=
            0)
            throw platform::IOException("ssh-keygen -t " + type + " failed: " + readTextFile(out));
        return file;
    }
    const std::filesystem::path& directory() const { return dir_.path(); }

    // sshd's standard error so far.
    std::string log() const { return process_ ? process_->log() : std::string(); }
    // Polls the log until it holds the text; false when the time ran out first.
    bool awaitLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return awaitText([this] { return log(); }, text, timeout);
    }
    bool running() const { return process_ && process_->running(); }
    long pid() const { return process_ ? process_->pid() : 0; }
    // Stops the listener by its process id; idempotent.
    void stop() {
        if (process_) process_->stop();
    }

private:
    void sign(const std::filesystem::path& ca, const std::string& arguments, const std::filesystem::path& key) const {
        const auto out = dir_ / "keygen.log";
        if (runShell("ssh-keygen -q -s " + shellQuote(ca.string()) + " " + arguments + " " + shellQuote(key.string()) +
                     " >" + shellQuote(out.string()) + " 2>&1") != 0)
            throw platform::IOException("ssh-keygen -s failed: " + readTextFile(out));
    }

    void keygen(const std::string& type, const std::filesystem::path& file) const {
        const auto out = dir_ / "keygen.log";
        std::string bits = type == "rsa" ? " -b 3072" : "";
        if (runShell("ssh-keygen -q -t " + type + bits + " -N '' -C tolvane-test -f " + shellQuote(file.string()) +
                     " >" + shellQuote(out.string()) + " 2>&1") != 0)
            throw platform::IOException("ssh-keygen -t " + type + " failed: " + readTextFile(out));
    }

    std::string configText() const {
        std::string text;
        for (const auto& line : options_.config)
            text += line + "\n";
        text += "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n";
        text += "HostKey " + (dir_ / "host_ed25519_key").string() + "\n";
        if (options_.rsaHostKey) text += "HostKey " + (dir_ / "host_rsa_key").string() + "\n";
        if (options_.ecdsaHostKey) text += "HostKey " + (dir_ / "host_ecdsa_key").string() + "\n";
        if (options_.hostCertificate) text += "HostCertificate " + (dir_ / "host_ed25519_key-cert.pub").string() + "\n";
        if (options_.userCertificateAuthority) text += "TrustedUserCAKeys " + (dir_ / "user_ca.pub").string() + "\n";
        text += "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                "\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "UsePAM no\nPidFile none\nLogLevel DEBUG3\n";
        return text;
    }

    // Whether the extra lines set a log level too quiet for the listening line.
    bool quietLog() const {
        for (const auto& line : options_.config) {
            std::istringstream fields(line);
            std::string keyword, value;
            fields >> keyword >> value;
            auto lower = [](std::string s) {
                std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
                return s;
            };
            if (lower(keyword) == "loglevel") {
                const std::string v = lower(value);
                return v == "quiet" || v == "fatal" || v == "error";
            }
        }
        return false;
    }

    // True once sshd listens on its port. The listening line proves it was this sshd that bound
    // the port, not someone else's peer; without it (a quiet log) a live process and an accepting
    // port have to do.
    bool awaitReady() const {
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        const bool announces = !quietLog();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_->running()) return false;
            if ((!announces || process_->log().find(listening) != std::string::npos) && acceptsConnections(port_))
                return process_->running();
            platform::Thread::sleepFor(20);
        }
        return false;
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        return text;
    }

    Options options_;
    TempDir dir_{"sshd-peer"};
    int port_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace test_support
