#include "fernwick/lib/DpopSigner.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>

#include "common/util/Uuid.h"
#include "jose/Base64Url.h"
#include "jose/Jws.h"
#include "platform/Errors.h"

namespace fernwick::lib {
namespace {

using jose::Json;

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// US-ASCII encoding as the token's issuer would see it: every character outside US-ASCII (one
// UTF-8 sequence, or one stray byte) becomes a single "?".
std::string toUsAscii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int continuation = 0;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (continuation > 0 && (b & 0xC0) == 0x80) {
            --continuation;
            continue;
        }
        continuation = 0;
        if (b < 0x80) {
            out.push_back(ch);
            continue;
        }
        out.push_back('?');
        if ((b & 0xE0) == 0xC0)
            continuation = 1;
        else if ((b & 0xF0) == 0xE0)
            continuation = 2;
        else if ((b & 0xF8) == 0xF0)
            continuation = 3;
    }
    return out;
}

}  // namespace

DpopSigner DpopSigner::generate() {
    try {
        return DpopSigner(jose::EcJwk::generate(common::util::Uuid::randomV4()));
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Failed to generate DPoP key pair", std::current_exception());
    }
}

DpopSigner DpopSigner::fromPrivateKeyJwk(std::string_view jwkJson) {
    std::optional<jose::EcJwk> key;
    try {
        key.emplace(jose::EcJwk::parse(jwkJson));
    } catch (const std::exception&) {
        // The cause names the faulty member or position, never the text of "d".
        throw platform::IllegalStateException("Failed to parse DPoP key JWK", std::current_exception());
    }
    if (!key->hasPrivateKey()) throw platform::IllegalArgumentException("JWK does not contain a private key");
    return DpopSigner(std::move(*key));
}

const std::string& DpopSigner::getKeyId() const {
    return key_.kid();
}

std::string DpopSigner::toPrivateKeyJwkJson() const {
    Json jwk = key_.toJson(true);
    std::string text = jwk.dump();
    auto& d = jwk["d"].get_ref<std::string&>();
    OPENSSL_cleanse(d.data(), d.size());
    return text;
}

std::string DpopSigner::createProof(std::string_view method, std::string_view url,
                                    const std::optional<std::string>& accessToken) const {
    try {
        Json header = Json::object();
        header["typ"] = "dpop+jwt";
        header["alg"] = "ES256";
        header["jwk"] = key_.toJson(false);

        const auto now = std::chrono::system_clock::now().time_since_epoch();
        Json claims = Json::object();
        claims["jti"] = common::util::Uuid::randomV4();
        claims["htm"] = upperCase(method);
        claims["htu"] = normalizeHtu(url);
        claims["iat"] = std::chrono::floor<std::chrono::seconds>(now).count();
        if (accessToken && !isBlank(*accessToken)) claims["ath"] = computeAth(*accessToken);
        return jose::Jws::signEs256(header, claims, key_);
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Failed to create DPoP proof", std::current_exception());
    }
}

std::string DpopSigner::normalizeHtu(std::string_view url) {
    // RFC 9449 section 4.2: htu is the target URI without its query and fragment.
    return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string DpopSigner::computeAth(std::string_view accessToken) {
    std::string ascii = toUsAscii(accessToken);
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    const bool digested = EVP_Digest(ascii.data(), ascii.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(ascii.data(), ascii.size());  // a copy of the token
    if (!digested || length != digest.size()) throw platform::IllegalStateException("SHA-256 unavailable");
    return jose::Base64Url::encode(digest);
}

}  // namespace fernwick::lib
