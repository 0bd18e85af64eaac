// Regular-expression listing filters, matched against a name a server could send. The input is
// the expression (a length byte and its bytes), then the name.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "common/sftp/PatternSyntaxException.h"
#include "common/sftp/RegexSftpFileFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Pieces in(data, size);
    const std::string expression(in.text());
    const std::string name(in.restText());
    try {
        common::sftp::RegexSftpFileFilter(expression).matches(name);
    } catch (const common::sftp::PatternSyntaxException&) {
        // An expression that does not compile or exhausts its match limits; expected.
    }
    return 0;
}
