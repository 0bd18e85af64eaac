#include "common/ssh/kex/ExchangeHash.h"

namespace common::ssh::kex {

namespace {

using common::ssh::components::Digest;

void putString(Digest& digest, std::span<const std::uint8_t> bytes) {
    digest.putInt(static_cast<std::uint32_t>(bytes.size()));
    digest.putBytes(bytes);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The identification lines go in as the bytes that were on the wire: a digest's text form would
// replace invalid UTF-8, and the peer hashes what it sent.
void putCommon(Digest& digest, const ExchangeHash::Inputs& inputs) {
    putString(digest, bytesOf(inputs.clientIdentification));
    putString(digest, bytesOf(inputs.serverIdentification));
    putString(digest, inputs.clientKexInit);
    putString(digest, inputs.serverKexInit);
    putString(digest, inputs.hostKey);
}

}  // namespace

std::vector<std::uint8_t> ExchangeHash::classic(Digest& digest, const Inputs& inputs, const common::util::BigInteger& e,
                                                const common::util::BigInteger& f,
                                                std::span<const std::uint8_t> secretMpintBody) {
    putCommon(digest, inputs);
    digest.putBigInteger(e);
    digest.putBigInteger(f);
    putString(digest, secretMpintBody);
    return digest.doFinal();
}

std::vector<std::uint8_t> ExchangeHash::publicValues(Digest& digest, const Inputs& inputs,
                                                     std::span<const std::uint8_t> clientPublic,
                                                     std::span<const std::uint8_t> serverPublic,
                                                     std::span<const std::uint8_t> secretMpintBody) {
    putCommon(digest, inputs);
    putString(digest, clientPublic);
    putString(digest, serverPublic);
    putString(digest, secretMpintBody);
    return digest.doFinal();
}

std::vector<std::uint8_t> ExchangeHash::groupExchange(
    Digest& digest, const Inputs& inputs, std::uint32_t min, std::uint32_t n, std::uint32_t max,
    const common::util::BigInteger& p, const common::util::BigInteger& g, const common::util::BigInteger& e,
    const common::util::BigInteger& f, std::span<const std::uint8_t> secretMpintBody) {
    putCommon(digest, inputs);
    digest.putInt(min);
    digest.putInt(n);
    digest.putInt(max);
    digest.putBigInteger(p);
    digest.putBigInteger(g);
    digest.putBigInteger(e);
    digest.putBigInteger(f);
    putString(digest, secretMpintBody);
    return digest.doFinal();
}

std::vector<std::uint8_t> ExchangeHash::rsa(Digest& digest, const Inputs& inputs,
                                            std::span<const std::uint8_t> transientKey,
                                            std::span<const std::uint8_t> encryptedSecret,
                                            std::span<const std::uint8_t> secretMpintBody) {
    putCommon(digest, inputs);
    putString(digest, transientKey);
    putString(digest, encryptedSecret);
    putString(digest, secretMpintBody);
    return digest.doFinal();
}

}  // namespace common::ssh::kex
