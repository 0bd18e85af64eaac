#include "brenlow/ssh/KexInitPayload.h"

#include <algorithm>

#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"

namespace brenlow::ssh {
namespace {

constexpr std::string_view MARKERS[] = {"ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com",
                                        "kex-strict-s-v00@openssh.com"};

[[noreturn]] void truncated(std::string_view field) {
    throw platform::IOException("Truncated SSH_MSG_KEXINIT: missing " + std::string(field));
}

std::string readList(common::util::ByteArrayReader& reader, std::string_view field) {
    if (reader.available() < 4) truncated(field);
    // An over-long length fails in the reader with its own message.
    return reader.readString();
}

}  // namespace

KexInitPayload KexInitPayload::parse(std::span<const std::uint8_t> payload) {
    if (payload.empty()) truncated("message number");
    if (payload[0] != SSH_MSG_KEXINIT)
        throw platform::IOException("Expected SSH_MSG_KEXINIT but got message " + std::to_string(payload[0]));
    common::util::ByteArrayReader reader(payload.subspan(1));
    KexInitPayload result;
    if (reader.available() < COOKIE_LENGTH) truncated("cookie");
    reader.readFully(result.cookie);
    result.keyExchanges = readList(reader, "kex_algorithms");
    result.hostKeys = readList(reader, "server_host_key_algorithms");
    result.ciphersCS = readList(reader, "encryption_algorithms_client_to_server");
    result.ciphersSC = readList(reader, "encryption_algorithms_server_to_client");
    result.macsCS = readList(reader, "mac_algorithms_client_to_server");
    result.macsSC = readList(reader, "mac_algorithms_server_to_client");
    result.compressionsCS = readList(reader, "compression_algorithms_client_to_server");
    result.compressionsSC = readList(reader, "compression_algorithms_server_to_client");
    result.languagesCS = readList(reader, "languages_client_to_server");
    result.languagesSC = readList(reader, "languages_server_to_client");
    // Read strictly: a missing byte taken as "a guess follows" would drop the next real message.
    int follows = reader.read();
    if (follows < 0) truncated("first_kex_packet_follows");
    result.firstKexPacketFollows = follows != 0;
    if (reader.available() < 4) truncated("reserved");
    result.reserved = reader.readInt();
    return result;
}

std::string KexInitPayload::stripMarkers(std::string_view kexList) {
    std::string result;
    std::size_t start = 0;
    while (start <= kexList.size()) {
        auto comma = kexList.find(',', start);
        auto end = comma == std::string_view::npos ? kexList.size() : comma;
        auto entry = kexList.substr(start, end - start);
        if (std::find(std::begin(MARKERS), std::end(MARKERS), entry) == std::end(MARKERS)) {
            if (!result.empty()) result.push_back(',');
            result.append(entry);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return result;
}

}  // namespace brenlow::ssh
