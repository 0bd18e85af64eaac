#pragma once
// Stream, byte-size and file-name helpers shared across the library.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/Errors.h"

namespace common::util {

template <typename T>
concept Closeable = requires(T& t) {
    t.close();
};

class IOUtils {
public:
    IOUtils() = delete;

    // Closes the object, swallowing an I/O failure of the close; other failures pass.
    template <Closeable C>
    static void closeStream(C& closeable) {
        try {
            closeable.close();
        } catch (const platform::IOException&) {
            // Quiet close: the caller is already giving the object up and has nothing left to do with it.
        }
    }
    template <Closeable C>
    static void closeStream(C* closeable) {
        if (closeable != nullptr) closeStream(*closeable);
    }
    template <Closeable C, typename D>
    static void closeStream(const std::unique_ptr<C, D>& closeable) {
        closeStream(closeable.get());
    }
    template <Closeable C>
    static void closeStream(const std::shared_ptr<C>& closeable) {
        closeStream(closeable.get());
    }
    static void closeStream(std::nullptr_t) noexcept {}

    // Copies until the end of the input in chunks of at most 65535 bytes and returns the number
    // of bytes copied. Closes neither stream; throws IOException when a stream fails.
    static std::int64_t copy(std::istream& in, std::ostream& out);
    // Reads the stream to its end and decodes it with the named character set (UTF-8 result).
    // Throws UnsupportedEncodingException for an unknown character set.
    static std::string readStringFromStream(std::istream& in, std::string_view charset);
    static std::string readUTF8StringFromStream(std::istream& in) { return readStringFromStream(in, "UTF-8"); }

    // Parses "512", "20MB", "64KiB" ...: ASCII digits, optionally followed by one of the units
    // K, KB, M, MB, G, GB, T, TB, P, PB (powers of 1000) or KIB ... PIB (powers of 1024), in any
    // letter case. Throws IllegalArgumentException "Invalid input <text>" for anything else and
    // NumberFormatException when the size does not fit a signed 64-bit number.
    static std::int64_t fromByteSize(std::string_view text);

    // Index of the last "." in the name, or -1.
    static std::ptrdiff_t getExtensionIndex(std::string_view filename);
    // The text after the last "."; nullopt when the name has no ".".
    static std::optional<std::string> getFilenameExtension(std::string_view filename);
    // The text before the last "."; the whole name when it has no ".".
    static std::string getFilenameWithoutExtension(std::string_view filename);

    // Rolls a log file: base.N.ext is deleted, base.i.ext becomes base.(i+1).ext for i = N-1 .. 1,
    // and the file becomes base.1.ext. A maximum below 1 keeps one rolled file, as 1 does.
    // Throws IOException at the first failure; renames already done stay done.
    static void rollover(const std::filesystem::path& file, int maxFiles);
    // The name rollover gives the file's `index`th older copy: "app.log" rolls to "app.1.log".
    static std::filesystem::path rolledFile(const std::filesystem::path& file, int index);
};

}  // namespace common::util
