// 1 GiB each way through SFTP with one request in flight and a transfer unit of 32,768 bytes:
// ours (an in-process client's SftpHandle read and write calls, copying to or from a local
// file) against OpenSSH's `sftp -R 1 -B 32768` get and put, both to one sshd's sftp-server on
// 127.0.0.1 with the same cipher. Each figure covers connect, authentication, the transfer and
// the close; OpenSSH's also pays its process start-up.
//
// OpenSSH's put keeps one more write unanswered than -R says: it sends the next WRITE before it
// reads the status of the one before (two in flight with -R 1, as its system calls show), while
// its get keeps to one READ. So uploads are also run ours with two writes in flight, the depth
// OpenSSH's figure is taken at.
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TransferBenchSupport.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpHandle.h"

namespace {

using namespace transfer_bench;
using client::sftp::SftpChannel;

constexpr std::int32_t UNIT = 32768;
constexpr std::int64_t CHANNEL_TIMEOUT_MILLIS = 30000;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using LocalFile = std::unique_ptr<std::FILE, FileCloser>;

LocalFile openLocal(const std::filesystem::path& path, const char* mode) {
    LocalFile file(std::fopen(path.c_str(), mode));
    if (!file) throw std::runtime_error("cannot open " + path.string());
    return file;
}

void oursDownload(const std::string& cipher, const std::filesystem::path& remote, const std::filesystem::path& local) {
    auto ssh = connect(cipher);
    auto channel = std::make_shared<SftpChannel>(ssh->getConnection(), CHANNEL_TIMEOUT_MILLIS);
    auto handle = channel->openFile(remote.string(), SftpChannel::OPEN_READ);
    auto out = openLocal(local, "wb");
    std::vector<std::uint8_t> buffer(UNIT);
    for (std::int64_t position = 0;;) {
        const auto n = handle->read(position, buffer, 0, UNIT);
        if (n < 0) break;
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
            throw std::runtime_error("local write failed");
        position += n;
    }
    out.reset();
    handle->close();
    channel->close();
    ssh->disconnect();
}

// With `inFlight` 1 each unit is one SftpHandle write, answered before the next; otherwise the
// file goes in runs of 4 MiB, each through one pipelined write with `inFlight` unanswered.
void oursUpload(const std::string& cipher, const std::filesystem::path& local, const std::filesystem::path& remote,
                std::size_t inFlight) {
    auto ssh = connect(cipher);
    auto channel = std::make_shared<SftpChannel>(ssh->getConnection(), CHANNEL_TIMEOUT_MILLIS);
    auto handle = channel->openFile(remote.string(),
                                    SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
    auto in = openLocal(local, "rb");
    std::vector<std::uint8_t> buffer((inFlight == 1 ? 1 : 128) * static_cast<std::size_t>(UNIT));
    for (std::int64_t position = 0;;) {
        const auto n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) break;
        if (inFlight == 1)
            handle->write(position, buffer, 0, static_cast<std::int32_t>(n));
        else
            handle->writePipelined(position, std::span<const std::uint8_t>(buffer.data(), n), UNIT, inFlight);
        position += static_cast<std::int64_t>(n);
    }
    handle->close();
    channel->close();
    ssh->disconnect();
}

// One batch command through `sftp -b -`, which fails the run when the command fails.
void openssh(const std::string& cipher, const std::string& command) {
    const auto options = opensshOptions(cipher);
    runOrThrow("echo " + shellQuote(command) + " | sftp -b - -R 1 -B " + std::to_string(UNIT) + " " + options + " " +
               opensshTarget() + " >/dev/null");
}

void download(benchmark::State& state, bool ours, const std::string& cipher) {
    auto& files = peers();
    const auto target = files.scratch / (ours ? "sftp-down-ours" : "sftp-down-openssh");
    measure(state, target, [&] {
        if (ours)
            oursDownload(cipher, files.source, target);
        else
            openssh(cipher, "get " + files.source.string() + " " + target.string());
    });
}

void upload(benchmark::State& state, bool ours, const std::string& cipher) {
    auto& files = peers();
    const auto target = files.scratch / (ours ? "sftp-up-ours" : "sftp-up-openssh");
    measure(state, target, [&] {
        if (ours)
            oursUpload(cipher, files.source, target, 1);
        else
            openssh(cipher, "put " + files.source.string() + " " + target.string());
    });
}

void uploadTwoInFlight(benchmark::State& state, const std::string& cipher) {
    auto& files = peers();
    const auto target = files.scratch / "sftp-up-ours-2";
    measure(state, target, [&] { oursUpload(cipher, files.source, target, 2); });
}

}  // namespace

BENCHMARK_CAPTURE(download, sftp_ours_aes128gcm, true, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(download, sftp_openssh_aes128gcm, false, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(upload, sftp_ours_aes128gcm, true, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(upload, sftp_openssh_aes128gcm, false, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(uploadTwoInFlight, sftp_ours_2_in_flight_aes128gcm, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(download, sftp_ours_chacha20, true, CHACHA20)->Apply(configure);
BENCHMARK_CAPTURE(download, sftp_openssh_chacha20, false, CHACHA20)->Apply(configure);
BENCHMARK_CAPTURE(upload, sftp_ours_chacha20, true, CHACHA20)->Apply(configure);
BENCHMARK_CAPTURE(upload, sftp_openssh_chacha20, false, CHACHA20)->Apply(configure);
BENCHMARK_CAPTURE(uploadTwoInFlight, sftp_ours_2_in_flight_chacha20, CHACHA20)->Apply(configure);
