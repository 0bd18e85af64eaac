// Real SFTP clients against ssh-serve's "sftp" subsystem: OpenSSH's sftp in batch mode (by public
// key), paramiko's SFTPClient (by password, through tests/scripts/sftp_transfer_client.py) and
// our own SftpClient (by password) each upload a 100 MiB file of random bytes and download it
// again, checked by SHA-256 on both ends; OpenSSH's sftp also makes, lists, renames and removes
// entries and is kept inside the served directory; four sessions run at once beside a client killed
// mid-download, whose open file the server then closes; OpenSSH's ln -s and paramiko's symlink
// make the same link; paramiko's normalize and open modes (tests/scripts/sftp_paramiko_ops.py) and
// asyncssh's client at versions 3 to 6 (tests/scripts/asyncssh_sftp_client.py) agree with the
// served tree. A server started without --sftp-root refuses the subsystem and stays up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpClient.h"
#include "client/sftp/SftpHandle.h"
#include "server/InteropSupport.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using interop::InteropServer;
using test_support::shellQuote;

constexpr std::uintmax_t FILE_SIZE = 100u * 1024 * 1024;
// A transfer under the sanitizers takes seconds; this only stops a hung client.
constexpr int CLIENT_TIMEOUT_SECONDS = 120;

std::string sha256Of(const fs::path& file) {
    const std::string line = interop::output("sha256sum " + shellQuote(file.string()));
    return line.substr(0, line.find(' '));
}

// The sftp command line for a batch file, logging in with id_ed25519 and a HOME of its own;
// `timeout` is the timeout(1) command it runs under, `options` go to sftp.
std::string sftpCommand(const InteropServer& server, const fs::path& batch,
                        const std::string& timeout = "timeout -k 5 " + std::to_string(CLIENT_TIMEOUT_SECONDS),
                        const std::string& options = "") {
    return "HOME=" + server.quoted("home") + " " + timeout +
           " /usr/bin/sftp -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o BatchMode=yes -o IdentityAgent=none -o IdentitiesOnly=yes -i " +
           server.quoted("id_ed25519") + " -P " + std::to_string(server.port()) + " " + options + " -b " +
           shellQuote(batch.string()) + " " + shellQuote(server.userName()) + "@127.0.0.1 2>&1; echo \"exit=$?\"";
}

// Whether the process holds `file` open, from its /proc/PID/fd links.
bool holdsOpen(long pid, const fs::path& file) {
    std::error_code failure;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failure)) {
        std::error_code unreadable;  // a descriptor closed while we look
        if (fs::read_symlink(entry.path(), unreadable) == file) return true;
    }
    return false;
}

std::unique_ptr<client::SshClient> connectByPassword(const InteropServer& server) {
    return client::SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", server.port())
        .withUsername(server.userName())
        .withPassword(interop::PASSWORD)
        .withOnConfiguration([](client::SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
        })
        .build();
}

// One server for the suite, serving root/ of its directory; big.bin beside it is the file every
// client uploads, and password (also beside it) is what a client must not reach.
class InteropSftpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<InteropServer>();
        fs::create_directories(server_->path("root"));
        fs::create_directories(server_->path("home"));
        root_ = fs::canonical(server_->path("root"));
        big_ = server_->path("big.bin");
        ASSERT_EQ(test_support::runShell("head -c " + std::to_string(FILE_SIZE) + " /dev/urandom >" +
                                         shellQuote(big_.string())),
                  0);
        bigSha_ = sha256Of(big_);
        ASSERT_NO_THROW(server_->start("--sftp-root " + shellQuote(root_.string())));
    }
    static void TearDownTestSuite() { server_.reset(); }

    void TearDown() override {
        if (HasFailure()) std::cerr << "ssh-serve log:\n" << server_->log() << "\n";
    }

    // Runs the batch through sftp; its output, ending in "exit=STATUS".
    static std::string runBatch(const std::string& name, const std::string& commands) {
        const auto batch = server_->path(name + ".batch");
        test_support::writeTextFile(batch, commands);
        return interop::output(sftpCommand(*server_, batch));
    }

    // The upload on the server and the download here both hold big.bin's bytes.
    static void expectRoundTrip(const fs::path& uploaded, const fs::path& downloaded) {
        ASSERT_TRUE(fs::exists(uploaded)) << uploaded;
        ASSERT_TRUE(fs::exists(downloaded)) << downloaded;
        EXPECT_EQ(fs::file_size(uploaded), FILE_SIZE);
        EXPECT_EQ(fs::file_size(downloaded), FILE_SIZE);
        EXPECT_EQ(sha256Of(uploaded), bigSha_);
        EXPECT_EQ(sha256Of(downloaded), bigSha_);
        // Each client's copies would otherwise stay on disk until the suite ends.
        fs::remove(uploaded);
        fs::remove(downloaded);
    }

    static std::unique_ptr<InteropServer> server_;
    static fs::path root_;
    static fs::path big_;
    static std::string bigSha_;
};

std::unique_ptr<InteropServer> InteropSftpTest::server_;
fs::path InteropSftpTest::root_;
fs::path InteropSftpTest::big_;
std::string InteropSftpTest::bigSha_;

TEST_F(InteropSftpTest, OpenSshPutsAndGetsAFile) {
    const auto uploaded = root_ / "openssh.bin";
    const auto downloaded = server_->path("openssh-back.bin");
    const auto started = std::chrono::steady_clock::now();
    const std::string log = runBatch("transfer", "put " + big_.string() + " " + uploaded.string() + "\n" + "get " +
                                                     uploaded.string() + " " + downloaded.string() + "\n");
    std::cerr << "sftp put and get of 100 MiB: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    ASSERT_NE(log.find("exit=0"), std::string::npos) << log;
    expectRoundTrip(uploaded, downloaded);
}

TEST_F(InteropSftpTest, OpenSshManagesEntriesInsideTheRootOnly) {
    test_support::writeTextFile(root_ / "note.txt", "a note\n");
    // Relative paths start at the root; the client is shown the root's real absolute path.
    const std::string log =
        runBatch("entries",
                 "pwd\n"
                 "mkdir dir\n"
                 "rename note.txt dir/moved.txt\n"
                 "ls -l dir\n"
                 "rm dir/moved.txt\n"
                 "rmdir dir\n"
                 // '-': a refusal does not end the batch.
                 "-get ../password " +
                     server_->path("escaped-relative").string() + "\n" + "-get " + server_->path("password").string() +
                     " " + server_->path("escaped-absolute").string() + "\n" + "ls\n");
    ASSERT_NE(log.find("exit=0"), std::string::npos) << log;
    EXPECT_NE(log.find("Remote working directory: " + root_.string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("moved.txt"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root_ / "dir")) << log;
    EXPECT_FALSE(fs::exists(root_ / "note.txt")) << log;
    EXPECT_FALSE(fs::exists(server_->path("escaped-relative"))) << log;
    EXPECT_FALSE(fs::exists(server_->path("escaped-absolute"))) << log;
}

TEST_F(InteropSftpTest, ParamikoPutsAndGetsAFile) {
    const auto uploaded = root_ / "paramiko.bin";
    const auto downloaded = server_->path("paramiko-back.bin");
    const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/sftp_transfer_client.py";
    const auto started = std::chrono::steady_clock::now();
    const std::string log =
        interop::output("timeout -k 5 " + std::to_string(2 * CLIENT_TIMEOUT_SECONDS) + " /usr/bin/python3 -W ignore " +
                        shellQuote(script) + " --port " + std::to_string(server_->port()) + " --user " +
                        shellQuote(server_->userName()) + " --password-file " + server_->quoted("password") +
                        " --upload " + shellQuote(big_.string()) + " --remote " + shellQuote(uploaded.string()) +
                        " --download " + shellQuote(downloaded.string()) + " 2>&1");
    std::cerr << "paramiko put and get of 100 MiB: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    EXPECT_NE(log.find("uploaded: " + std::to_string(FILE_SIZE) + "\n"), std::string::npos) << log;
    ASSERT_NE(log.find("downloaded: " + std::to_string(FILE_SIZE) + "\n"), std::string::npos) << log;
    expectRoundTrip(uploaded, downloaded);
}

// Both clients send SYMLINK at version 3 with the target first and the new link second (the
// reverse of the draft's order); the server reads that order at version 3 over any transport, so
// `ln -s` and paramiko's symlink(source, dest) make the same link.
TEST_F(InteropSftpTest, OpenSshAndParamikoMakeTheSameSymbolicLink) {
    test_support::writeTextFile(root_ / "target.txt", "linked\n");
    const std::string log = runBatch("symlink", "ln -s target.txt link-openssh\n");
    ASSERT_NE(log.find("exit=0"), std::string::npos) << log;
    const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/sftp_paramiko_ops.py";
    const std::string answers = interop::output(
        "timeout -k 5 " + std::to_string(CLIENT_TIMEOUT_SECONDS) + " /usr/bin/python3 -W ignore " + shellQuote(script) +
        " --port " + std::to_string(server_->port()) + " --user " + shellQuote(server_->userName()) +
        " --password-file " + server_->quoted("password") +
        " symlink:target.txt:link-paramiko readlink:link-paramiko readlink:link-openssh read:r:link-paramiko 2>&1");
    EXPECT_NE(answers.find("symlink: ok\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("readlink link-paramiko: target.txt\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("readlink link-openssh: target.txt\n"), std::string::npos) << answers;
    EXPECT_NE(answers.find("read r link-paramiko: linked\n"), std::string::npos) << answers;
    for (const char* link : {"link-openssh", "link-paramiko"}) {
        ASSERT_TRUE(fs::is_symlink(root_ / link)) << link << "\n" << log << answers;
        EXPECT_EQ(fs::read_symlink(root_ / link), fs::path("target.txt")) << link;
        fs::remove(root_ / link);
    }
    fs::remove(root_ / "target.txt");
}

// paramiko's normalize answers the canonical absolute path, and its open modes create, truncate,
// append, update in place and, with "x" (exclusive creation; paramiko writes only with "w" beside
// it), refuse an existing file, as the modes promise.
TEST_F(InteropSftpTest, ParamikoNormalizesAndOpensInEachMode) {
    fs::create_directories(root_ / "modes");
    const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/sftp_paramiko_ops.py";
    const std::string answers =
        interop::output("timeout -k 5 " + std::to_string(CLIENT_TIMEOUT_SECONDS) + " /usr/bin/python3 -W ignore " +
                        shellQuote(script) + " --port " + std::to_string(server_->port()) + " --user " +
                        shellQuote(server_->userName()) + " --password-file " + server_->quoted("password") +
                        " normalize:. normalize:modes/../modes/ write:w:modes/m.txt:one write:a:modes/m.txt:two"
                        " read:r:modes/m.txt write:r+:modes/m.txt:ONE read:r:modes/m.txt write:wx:modes/m.txt:no"
                        " write:wx:modes/fresh.txt:new write:w:modes/m.txt:short read:r:modes/m.txt 2>&1");
    for (const std::string& expected :
         {"normalize .: " + root_.string() + "\n", "normalize modes/../modes/: " + (root_ / "modes").string() + "\n",
          std::string("write w modes/m.txt: ok\n"), std::string("write a modes/m.txt: ok\n"),
          std::string("read r modes/m.txt: onetwo\n"), std::string("read r modes/m.txt: ONEtwo\n"),
          std::string("write:wx:modes/m.txt:no: failed: "), std::string("write wx modes/fresh.txt: ok\n"),
          std::string("read r modes/m.txt: short\n")})
        EXPECT_NE(answers.find(expected), std::string::npos) << expected << "\n" << answers;
    EXPECT_EQ(test_support::readTextFile(root_ / "modes" / "fresh.txt"), "new");
    fs::remove_all(root_ / "modes");
}

TEST_F(InteropSftpTest, OurClientUploadsAndDownloadsAFile) {
    using client::sftp::SftpChannel;
    constexpr std::int32_t REQUEST = 32768;
    constexpr std::size_t IN_FLIGHT = 32;
    constexpr std::size_t CHUNK = 4 * 1024 * 1024;
    const auto uploaded = root_ / "ours.bin";
    const auto downloaded = server_->path("ours-back.bin");
    const auto started = std::chrono::steady_clock::now();

    auto ssh = connectByPassword(*server_);
    ASSERT_TRUE(ssh->isAuthenticated());
    auto sftp = client::sftp::SftpClient::SftpClientBuilder::create().withClient(*ssh).withTimeout(60000).build();
    {
        auto handle = sftp->openFile(uploaded.string(),
                                     SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
        std::ifstream in(big_, std::ios::binary);
        std::vector<std::uint8_t> chunk(CHUNK);
        for (std::int64_t position = 0; in;) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            handle->writePipelined(position, std::span(chunk.data(), n), REQUEST, IN_FLIGHT);
            position += static_cast<std::int64_t>(n);
        }
        handle->close();
    }
    {
        auto handle = sftp->openFile(uploaded.string(), SftpChannel::OPEN_READ);
        std::ofstream out(downloaded, std::ios::binary | std::ios::trunc);
        std::vector<std::uint8_t> chunk;
        for (std::int64_t position = 0;;) {
            chunk.clear();
            const auto n = handle->readPipelined(position, static_cast<std::int32_t>(CHUNK), REQUEST, IN_FLIGHT, chunk);
            if (n <= 0) break;
            out.write(reinterpret_cast<const char*>(chunk.data()), n);
            position += n;
        }
        handle->close();
        out.close();
        ASSERT_TRUE(out) << "cannot write " << downloaded;
    }
    sftp->close();
    ssh->disconnect();
    std::cerr << "our client's upload and download of 100 MiB: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    expectRoundTrip(uploaded, downloaded);
}

// Sessions of several connections at once each move their own file; one client that is killed
// mid-transfer leaves a server that goes on serving.
TEST_F(InteropSftpTest, ConcurrentSessionsAndAKilledClient) {
    constexpr int SESSIONS = 4;
    const auto small = server_->path("small.bin");
    ASSERT_EQ(test_support::runShell("head -c 10485760 /dev/urandom >" + shellQuote(small.string())), 0);
    const std::string smallSha = sha256Of(small);
    // Limited to 8 Mbit/s, the 100 MiB download is still running when the client is killed.
    const auto stalled = server_->path("stalled.batch");
    fs::copy_file(big_, root_ / "stall-source.bin", fs::copy_options::overwrite_existing);
    test_support::writeTextFile(
        stalled, "get " + (root_ / "stall-source.bin").string() + " " + server_->path("stalled.bin").string() + "\n");
    std::vector<std::string> logs(SESSIONS + 1);
    std::vector<std::function<void()>> jobs;
    jobs.push_back(
        [&] { logs[SESSIONS] = interop::output(sftpCommand(*server_, stalled, "timeout -s KILL 3", "-l 8000")); });
    for (int i = 0; i < SESSIONS; ++i)
        jobs.push_back([&, i] {
            const std::string name = "session" + std::to_string(i);
            logs[i] = runBatch(name, "put " + small.string() + " " + (root_ / (name + ".bin")).string() + "\n" +
                                         "get " + (root_ / (name + ".bin")).string() + " " +
                                         server_->path(name + "-back.bin").string() + "\n");
        });
    interop::inParallel(jobs, SESSIONS + 1);
    for (int i = 0; i < SESSIONS; ++i) {
        const std::string name = "session" + std::to_string(i);
        SCOPED_TRACE(name);
        ASSERT_NE(logs[i].find("exit=0"), std::string::npos) << logs[i];
        EXPECT_EQ(sha256Of(root_ / (name + ".bin")), smallSha);
        EXPECT_EQ(sha256Of(server_->path(name + "-back.bin")), smallSha);
    }
    std::error_code missing;
    const auto stalledSize = fs::file_size(server_->path("stalled.bin"), missing);
    EXPECT_TRUE(!missing && stalledSize > 0 && stalledSize < FILE_SIZE) << "the client was not killed mid-transfer:\n"
                                                                        << logs[SESSIONS];
    ASSERT_TRUE(server_->running()) << server_->log();
    // The killed client's session is cleaned up: its open file is closed.
    EXPECT_TRUE(test_support::awaitText(
        [&] { return holdsOpen(server_->process().pid(), root_ / "stall-source.bin") ? "open" : "closed"; }, "closed",
        std::chrono::seconds(10)));
    const std::string after = runBatch("after", "ls\n");
    EXPECT_NE(after.find("exit=0"), std::string::npos) << after;
    EXPECT_NE(after.find("session0.bin"), std::string::npos) << after;
}

// Without --sftp-root there is no file system to serve: the subsystem request fails, the client
// is told so, and the server goes on serving logins.
// asyncssh's SFTP client at each version against ssh-serve (serving up to version 6): every
// request of tests/scripts/asyncssh_sftp_client.py, realpath, renames (with OVERWRITE from
// version 5) and links among them, checked against the served tree.
class InteropSftpVersionsTest : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<InteropServer>();
        fs::create_directories(server_->path("root"));
        root_ = fs::canonical(server_->path("root"));
        ASSERT_NO_THROW(server_->start("--sftp-root " + shellQuote(root_.string()) + " --sftp-max-version 6"));
    }
    static void TearDownTestSuite() { server_.reset(); }

    static std::unique_ptr<InteropServer> server_;
    static fs::path root_;
};

std::unique_ptr<InteropServer> InteropSftpVersionsTest::server_;
fs::path InteropSftpVersionsTest::root_;

TEST_P(InteropSftpVersionsTest, AsyncsshAgreesWithTheServedTree) {
    const int version = GetParam();
    const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/asyncssh_sftp_client.py";
    const std::string output =
        interop::output("timeout -k 5 " + std::to_string(CLIENT_TIMEOUT_SECONDS) + " /usr/bin/python3 " +
                        shellQuote(script) + " --port " + std::to_string(server_->port()) + " --user " +
                        shellQuote(server_->userName()) + " --key " + server_->quoted("id_ed25519") + " --version " +
                        std::to_string(version) + " --root " + shellQuote(root_.string()) + " --work ssh-serve-v" +
                        std::to_string(version) + " </dev/null 2>&1; echo \"exit=$?\"");
    int passed = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("FAIL ", 0) == 0) ADD_FAILURE() << line;
        if (line.rfind("PASS ", 0) == 0) ++passed;
    }
    EXPECT_NE(output.find("version=" + std::to_string(version)), std::string::npos) << output;
    EXPECT_NE(output.find("exit=0"), std::string::npos) << output << "\nssh-serve log:\n" << server_->log();
    EXPECT_GT(passed, 50) << output;
}

INSTANTIATE_TEST_SUITE_P(Versions, InteropSftpVersionsTest, ::testing::Values(3, 4, 5, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Appended: "V" + a temporary trips g++ 12's -Wrestrict false positive at -O2.
                             std::string name = "V";
                             name += std::to_string(info.param);
                             return name;
                         });

TEST(InteropSftpRefusalTest, WithoutARootTheSubsystemIsRefused) {
    InteropServer server;
    ASSERT_NO_THROW(server.start());
    const auto batch = server.path("ls.batch");
    test_support::writeTextFile(batch, "ls\n");
    const std::string log = interop::output(sftpCommand(server, batch));
    EXPECT_NE(log.find("subsystem request failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("exit=0"), std::string::npos) << log;

    auto ssh = connectByPassword(server);
    ASSERT_TRUE(ssh->isAuthenticated());
    EXPECT_ANY_THROW(client::sftp::SftpClient::SftpClientBuilder::create().withClient(*ssh).withTimeout(30000).build());
    ssh->disconnect();
    EXPECT_TRUE(server.running()) << server.log();
}

}  // namespace
}  // namespace server
