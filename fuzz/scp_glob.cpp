// The file-name glob of an SCP upload pattern, matched against a name. The input is the pattern
// (a length byte and its bytes), then the name.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "client/scp/GlobRegExpMatching.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using client::scp::GlobRegExpMatching;
    fuzz::Pieces in(data, size);
    const std::string pattern(in.text());
    const std::string name(in.restText());
    try {
        GlobRegExpMatching::validate(pattern);
        GlobRegExpMatching::matches(pattern, name);
    } catch (const platform::IllegalArgumentException&) {
        // A pattern that does not compile; a refused input is expected.
    }
    return 0;
}
