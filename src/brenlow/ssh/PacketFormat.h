#pragma once
// Which binary packet format one direction's components select: chacha20-poly1305 when the
// cipher is that component, encrypt-then-MAC when a separate MAC is of that kind, else the
// original format (which also serves before the first keys and for the GCM ciphers).
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/jce/ChaCha20Poly1305.h"

namespace brenlow::ssh {

enum class PacketFormat { ORIGINAL, ETM, CHACHA20_POLY1305 };

// The chacha component when `cipher` is one, else null.
inline common::ssh::components::jce::ChaCha20Poly1305* asChaCha20Poly1305(common::ssh::components::SshCipher* cipher) {
    return dynamic_cast<common::ssh::components::jce::ChaCha20Poly1305*>(cipher);
}

// A cipher with an integrated MAC leaves a separate MAC unused, so it never selects ETM.
inline PacketFormat packetFormatFor(common::ssh::components::SshCipher* cipher,
                                    const common::ssh::components::SshHmac* mac) {
    if (asChaCha20Poly1305(cipher)) return PacketFormat::CHACHA20_POLY1305;
    bool integratedMac = cipher && cipher->isMAC();
    if (!integratedMac && mac && mac->isETM()) return PacketFormat::ETM;
    return PacketFormat::ORIGINAL;
}

}  // namespace brenlow::ssh
