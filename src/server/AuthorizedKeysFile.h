#pragma once
// Reads the keys of an OpenSSH authorized_keys text: one key per line ("type base64 [comment]"),
// blank lines and "#" lines skipped.
//
// Lines that put options before the key type ("from=...", "command=...", "no-pty",
// "cert-authority", ...) are refused: every option narrows or changes what the key may do, and
// nothing here can enforce one, so taking the key while ignoring its options would grant more
// than the file says. Certificate lines are refused too; certificates are accepted only through
// their authority (OpenSshCertificateAuthorities). Every refused or unreadable line is logged at
// WARN with its line number and the reason, never its text, and skipped; the other lines still
// count. Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssh/components/SshPublicKey.h"

namespace server {

class AuthorizedKeysFile {
public:
    struct Entry {
        std::size_t line;  // from 1
        std::shared_ptr<const common::ssh::components::SshPublicKey> key;
        std::string comment;  // empty when the line has none
    };

    AuthorizedKeysFile() = delete;

    // The accepted keys of the text in line order. `source` names the text in log lines (its
    // path). Never throws for the text's content.
    static std::vector<Entry> parse(std::span<const std::uint8_t> text, std::string_view source);
};

}  // namespace server
