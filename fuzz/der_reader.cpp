// DER as the PEM key readers take it apart: each element's tag, length and contents, descending
// into constructed elements.
#include <cstdint>
#include <vector>

#include "common/util/SimpleASNReader.h"
#include "platform/Errors.h"

namespace {

void walk(std::span<const std::uint8_t> bytes, int depth) {
    common::util::SimpleASNReader reader(bytes);
    while (reader.remaining() > 0) {
        const int tag = reader.getByte();
        const std::vector<std::uint8_t> contents = reader.getData();
        if ((tag & 0x20) != 0 && depth < 16) walk(contents, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        walk({data, size}, 0);
    } catch (const platform::IOException&) {
        // An indefinite, overlong or negative length; a refused input is expected.
    } catch (const platform::IndexOutOfBoundsException&) {
        // A tag, length or value running past the data, as the reader documents.
    }
    return 0;
}
