// The SFTP server's extensions beside a peer doing the same work on the same 256 MiB file (the
// extension work limit, the largest range one request may cover), both run as programs in the
// same iteration so the ratio of the pair is the figure:
//
// - cp: OpenSSH's `sftp -b - -D SERVER` runs `cp`, which it sends as one copy-data request over
//   the pipe; SERVER is ours (the stdio server tool serving the scratch directory) or OpenSSH's
//   sftp-server started in that directory, so the client, the paths and the pipe are the same and
//   only the server differs.
// - check-file-name: OpenSSH's client has no command for it, so this process is the client: it
//   starts our server with pipes on its standard input and output, sends INIT (version 3) and one
//   check-file-name request for sha256 over the whole file, and reads the one reply; the peer is
//   sha256sum over the same file. Each digest is checked against the other's.
//
// Every run pays its process start-up (shell, client, server), a few milliseconds beside the
// hundreds the work takes. The file sits in the page cache for both (written, synced and read
// once before the first iteration) and a copy's target is removed before each run, so neither
// side waits for the disk. Each iteration runs both sides, the first of them alternating, and
// reports (per iteration): ours_s and peer_s wall seconds, ratio = ours_s / peer_s, the CPU
// seconds (user and system) of everything each side ran, waited for as this process's children,
// and cpu_ratio of their sums. The benchmark's own time is ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/CpuTime.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using bench_support::childrenCpu;
using bench_support::CpuTime;

constexpr const char* SFTP = "/usr/bin/sftp";
constexpr const char* OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server";
constexpr const char* SOURCE_NAME = "source";

// The file size: 256 MiB, or TOLVANE_BENCH_BYTES for a quicker look (hashing refuses more than
// the work limit, 256 MiB).
std::int64_t fileBytes() {
    static const std::int64_t bytes = [] {
        const char* text = std::getenv("TOLVANE_BENCH_BYTES");
        return text && *text ? std::stoll(text) : 256LL * 1024 * 1024;
    }();
    return bytes;
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void runOrThrow(const std::string& line) {
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

// The standard output of a command line, which must succeed.
std::string outputOf(const std::string& line) {
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) throw std::system_error(errno, std::generic_category(), "popen");
    std::string out;
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        out.append(chunk.data(), n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + line);
    return out;
}

// The first word of sha256sum's line for the file: its digest in lower-case hex.
std::string sha256sumOf(const fs::path& file) {
    const auto line = outputOf("sha256sum " + shellQuote(file.string()));
    return line.substr(0, line.find(' '));
}

// The served directory and the source file in it, under the system's temporary directory.
struct Fixture {
    test_support::TempDir scratch{"extensions-bench"};
    fs::path root = scratch / "root";
    fs::path source = root / SOURCE_NAME;
    std::string sha256;

    Fixture() {
        fs::create_directories(root);
        // Incompressible content, on disk before the first run so no write-back overlaps one.
        runOrThrow("head -c " + std::to_string(fileBytes()) + " /dev/urandom >" + shellQuote(source.string()));
        ::sync();
        sha256 = sha256sumOf(source);
    }
};

Fixture& fixture() {
    static Fixture files;
    return files;
}

// Reads the file through once more, so both sides find it in the page cache.
void warmCache(const fs::path& file) {
    runOrThrow("cat " + shellQuote(file.string()) + " >/dev/null");
}

struct Side {
    double wall = 0;
    CpuTime cpu;
};

// Times one run of `work` (wall, and the CPU of the children it waited for).
void timeOnce(Side& side, const std::function<void()>& work) {
    const auto cpuBefore = childrenCpu();
    const auto start = std::chrono::steady_clock::now();
    work();
    side.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    side.cpu += childrenCpu() - cpuBefore;
}

// Both sides once per iteration, the first alternating; `ours` and `peer` throw on a failed or
// wrong run. The iteration's manual time is ours.
void measurePair(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& peer) {
    Side oursSide, peerSide;
    bool oursFirst = true;
    for (auto _ : state) {
        try {
            const double oursBefore = oursSide.wall;
            if (oursFirst) {
                timeOnce(oursSide, ours);
                timeOnce(peerSide, peer);
            } else {
                timeOnce(peerSide, peer);
                timeOnce(oursSide, ours);
            }
            state.SetIterationTime(oursSide.wall - oursBefore);
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            return;
        }
        oursFirst = !oursFirst;
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * fileBytes());
    state.counters["ours_s"] = oursSide.wall / n;
    state.counters["peer_s"] = peerSide.wall / n;
    state.counters["ratio"] = oursSide.wall / peerSide.wall;
    state.counters["ours_cpu_user_s"] = oursSide.cpu.user / n;
    state.counters["ours_cpu_sys_s"] = oursSide.cpu.system / n;
    state.counters["peer_cpu_user_s"] = peerSide.cpu.user / n;
    state.counters["peer_cpu_sys_s"] = peerSide.cpu.system / n;
    state.counters["cpu_ratio"] = oursSide.cpu.total() / peerSide.cpu.total();
}

// --- cp through OpenSSH's client, copy-data on the server ---

std::string oursServerCommand(const fs::path& root) {
    return std::string(TOLVANE_SFTP_STDIO_SERVER) + " --root " + root.string();
}

std::string opensshServerCommand(const fs::path& root) {
    return std::string(OPENSSH_SFTP_SERVER) + " -d " + root.string();
}

// sftp splits the -D command at spaces, so the scratch path must hold none (the system's
// temporary directory and our tag do not).
void sftpCopy(const std::string& serverCommand, const fs::path& root, const std::string& target) {
    const fs::path copy = root / target;
    std::error_code ignored;
    fs::remove(copy, ignored);
    runOrThrow("echo " + shellQuote("cp " + std::string(SOURCE_NAME) + " " + target) + " | " + SFTP + " -q -b - -D " +
               shellQuote(serverCommand) + " >/dev/null");
    std::error_code error;
    const auto size = fs::file_size(copy, error);
    if (error || static_cast<std::int64_t>(size) != fileBytes())
        throw std::runtime_error("the copy at " + copy.string() + " is short");
}

void copyData(benchmark::State& state) {
    auto& files = fixture();
    warmCache(files.source);
    measurePair(
        state, [&] { sftpCopy(oursServerCommand(files.root), files.root, "copy-ours"); },
        [&] { sftpCopy(opensshServerCommand(files.root), files.root, "copy-openssh"); });
    // The content is checked once, outside the timing: a copy of the right size with other bytes
    // would make both figures meaningless.
    for (const char* target : {"copy-ours", "copy-openssh"}) {
        if (std::system(
                ("cmp -s " + shellQuote(files.source.string()) + " " + shellQuote((files.root / target).string()))
                    .c_str()) != 0) {
            state.SkipWithError((std::string(target) + " differs from the source").c_str());
            break;
        }
    }
    for (const char* target : {"copy-ours", "copy-openssh"}) {
        std::error_code ignored;
        fs::remove(files.root / target, ignored);
    }
}

// --- check-file-name sha256 straight to our server, sha256sum as the peer ---

constexpr std::uint8_t SSH_FXP_INIT = 1;
constexpr std::uint8_t SSH_FXP_VERSION = 2;
constexpr std::uint8_t SSH_FXP_STATUS = 101;
constexpr std::uint8_t SSH_FXP_EXTENDED = 200;
constexpr std::uint8_t SSH_FXP_EXTENDED_REPLY = 201;
constexpr std::uint32_t REQUEST_ID = 1;
constexpr std::size_t SHA256_BYTES = 32;

void putUint32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putUint64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    putUint32(out, static_cast<std::uint32_t>(value >> 32));
    putUint32(out, static_cast<std::uint32_t>(value));
}

void putString(std::vector<std::uint8_t>& out, const std::string& text) {
    putUint32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// One packet: uint32 length, then the body.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> packet;
    putUint32(packet, static_cast<std::uint32_t>(body.size()));
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

std::uint32_t getUint32(const std::vector<std::uint8_t>& in, std::size_t at) {
    if (at + 4 > in.size()) throw std::runtime_error("the reply is cut short");
    return static_cast<std::uint32_t>(in[at]) << 24 | static_cast<std::uint32_t>(in[at + 1]) << 16 |
           static_cast<std::uint32_t>(in[at + 2]) << 8 | in[at + 3];
}

// Our server on a pair of pipes, waited for when done with.
class ServerProcess {
public:
    explicit ServerProcess(const fs::path& root) {
        int toServer[2], fromServer[2];
        if (::pipe2(toServer, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        if (::pipe2(fromServer, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(toServer[0]);
            ::close(toServer[1]);
            throw std::system_error(error, std::generic_category(), "pipe2");
        }
        ::posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copies; every other end closes at exec.
        ::posix_spawn_file_actions_adddup2(&actions, toServer[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, fromServer[1], STDOUT_FILENO);
        const std::string program = TOLVANE_SFTP_STDIO_SERVER, rootOption = "--root", rootText = root.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(rootOption.c_str()),
                        const_cast<char*>(rootText.c_str()), nullptr};
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(toServer[0]);
        ::close(fromServer[1]);
        in_ = toServer[1];
        out_ = fromServer[0];
        if (spawned != 0) {
            pid_ = -1;
            closePipes();
            throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        try {
            finish();
        } catch (const std::exception& failure) {
            // A destructor must not throw; the run that got here has already failed or been checked.
            std::fprintf(stderr, "stopping the server: %s\n", failure.what());
        }
    }

    void send(const std::vector<std::uint8_t>& body) {
        const auto packet = framed(body);
        for (std::size_t done = 0; done < packet.size();) {
            const auto n = ::write(in_, packet.data() + done, packet.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to the server");
            done += static_cast<std::size_t>(n);
        }
    }

    // One packet's body.
    std::vector<std::uint8_t> receive() {
        std::vector<std::uint8_t> header(4);
        readFully(header);
        std::vector<std::uint8_t> body(getUint32(header, 0));
        readFully(body);
        return body;
    }

    // Ends the server's input and waits for it to exit; throws when it failed.
    void finish() {
        if (pid_ < 0) return;
        closePipes();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the server ended with wait status " + std::to_string(status));
    }

private:
    void readFully(std::vector<std::uint8_t>& into) {
        for (std::size_t done = 0; done < into.size();) {
            const auto n = ::read(out_, into.data() + done, into.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read from the server");
            if (n == 0) throw std::runtime_error("the server closed its output");
            done += static_cast<std::size_t>(n);
        }
    }

    void closePipes() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
    }

    ::pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0xF];
    }
    return text;
}

// check-file-name (the check-file extension of draft-ietf-secsh-filexfer-13): name, algorithm
// list, start offset, length (0 = to the end) and block size (0 = one hash of the whole range).
// The reply is SSH_FXP_EXTENDED_REPLY, id, the algorithm used, then the hash bytes.
std::string oursSha256(const fs::path& root) {
    ServerProcess server(root);
    std::vector<std::uint8_t> init{SSH_FXP_INIT};
    putUint32(init, 3);
    server.send(init);
    if (const auto version = server.receive(); version.empty() || version[0] != SSH_FXP_VERSION)
        throw std::runtime_error("the server did not answer INIT with VERSION");

    std::vector<std::uint8_t> request{SSH_FXP_EXTENDED};
    putUint32(request, REQUEST_ID);
    putString(request, "check-file-name");
    putString(request, SOURCE_NAME);
    putString(request, "sha256");
    putUint64(request, 0);
    putUint64(request, 0);
    putUint32(request, 0);
    server.send(request);

    const auto reply = server.receive();
    if (reply.empty()) throw std::runtime_error("an empty reply");
    if (reply[0] == SSH_FXP_STATUS) {
        const auto code = getUint32(reply, 5);
        const auto length = getUint32(reply, 9);
        const std::string message(reply.begin() + 13,
                                  reply.begin() + 13 + std::min<std::size_t>(length, reply.size() - 13));
        throw std::runtime_error("check-file-name answered status " + std::to_string(code) + " \"" + message + "\"");
    }
    if (reply[0] != SSH_FXP_EXTENDED_REPLY || getUint32(reply, 1) != REQUEST_ID)
        throw std::runtime_error("check-file-name answered packet type " + std::to_string(reply[0]));
    const auto nameLength = getUint32(reply, 5);
    const std::size_t hashAt = 9 + nameLength;
    if (std::string(reply.begin() + 9, reply.begin() + static_cast<std::ptrdiff_t>(std::min(hashAt, reply.size()))) !=
            "sha256" ||
        reply.size() != hashAt + SHA256_BYTES)
        throw std::runtime_error("check-file-name answered no single sha256 value");
    const auto digest = hex(reply.data() + hashAt, SHA256_BYTES);
    server.finish();
    return digest;
}

void checkFileName(benchmark::State& state) {
    // A server that ends early must fail the run, not end this process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    auto& files = fixture();
    warmCache(files.source);
    auto expect = [&](const std::string& who, const std::string& digest) {
        if (digest != files.sha256)
            throw std::runtime_error(who + " gave " + digest + ", sha256sum first gave " + files.sha256);
    };
    measurePair(
        state, [&] { expect("check-file-name", oursSha256(files.root)); },
        [&] { expect("sha256sum", sha256sumOf(files.source)); });
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}

}  // namespace

BENCHMARK(copyData)->Name("cp_copy_data/ours_vs_openssh_sftp_server")->Apply(configure);
BENCHMARK(checkFileName)->Name("check_file_name_sha256/ours_vs_sha256sum")->Apply(configure);
