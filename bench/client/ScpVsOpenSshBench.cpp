// 1 GiB each way through SCP: ours (client::scp::ScpClient putFile and get, in-process) against
// OpenSSH's `scp -O` (the same legacy protocol, the remote scp program at the other end), both
// to one sshd on 127.0.0.1 with the same cipher. Each figure covers connect, authentication, the
// transfer and the close; OpenSSH's also pays its process start-up.
#include <string>

#include "TransferBenchSupport.h"
#include "client/scp/ScpClient.h"

namespace {

using namespace transfer_bench;

void ours(const std::string& cipher, bool upload, const std::filesystem::path& local,
          const std::filesystem::path& remote) {
    auto ssh = connect(cipher);
    client::scp::ScpClient scp(*ssh);
    if (upload)
        scp.putFile(local.string(), remote.string(), false);
    else
        scp.get(local.string(), remote.string(), false);
    ssh->disconnect();
}

void openssh(const std::string& cipher, const std::string& from, const std::string& to) {
    runOrThrow("scp -O " + opensshOptions(cipher) + " " + from + " " + to);
}

void download(benchmark::State& state, bool mine, const std::string& cipher) {
    auto& files = peers();
    const auto target = files.scratch / (mine ? "scp-down-ours" : "scp-down-openssh");
    measure(state, target, [&] {
        if (mine)
            ours(cipher, false, target, files.source);
        else
            openssh(cipher, opensshTarget() + ":" + shellQuote(files.source.string()), shellQuote(target.string()));
    });
}

// Into a directory on both sides: our upload always names its remote path as one ("scp -d -t").
void upload(benchmark::State& state, bool mine, const std::string& cipher) {
    auto& files = peers();
    const auto directory = files.scratch / (mine ? "scp-up-ours" : "scp-up-openssh");
    std::filesystem::create_directories(directory);
    measure(state, directory / files.source.filename(), [&] {
        if (mine)
            ours(cipher, true, files.source, directory);
        else
            openssh(cipher, shellQuote(files.source.string()), opensshTarget() + ":" + shellQuote(directory.string()));
    });
}

}  // namespace

BENCHMARK_CAPTURE(download, scp_ours_aes128gcm, true, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(download, scp_openssh_aes128gcm, false, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(upload, scp_ours_aes128gcm, true, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(upload, scp_openssh_aes128gcm, false, AES128_GCM)->Apply(configure);
BENCHMARK_CAPTURE(download, scp_ours_chacha20, true, CHACHA20)->Apply(configure);
BENCHMARK_CAPTURE(download, scp_openssh_chacha20, false, CHACHA20)->Apply(configure);
BENCHMARK_CAPTURE(upload, scp_ours_chacha20, true, CHACHA20)->Apply(configure);
BENCHMARK_CAPTURE(upload, scp_openssh_chacha20, false, CHACHA20)->Apply(configure);
