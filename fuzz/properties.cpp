// Properties files as the logger's configuration is read from them.
#include "platform/Properties.h"

#include <cstdint>

#include "common/logger/PropertiesFile.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::Properties properties;
    try {
        common::logger::PropertiesFile::parse({data, size}, properties);
    } catch (const platform::IllegalArgumentException&) {
        // A malformed \uXXXX escape; a refused input is expected.
    }
    for (const auto& [name, value] : properties.snapshot())
        properties.get(name);
    return 0;
}
