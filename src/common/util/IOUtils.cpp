#include "common/util/IOUtils.h"

#include <array>
#include <limits>
#include <span>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/Charset.h"

namespace common::util {

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 65535;

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::int64_t> unitFactor(std::string_view unit) {
    std::string upper(unit);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr std::array<std::pair<std::string_view, std::int64_t>, 15> FACTORS{{
        {"K", 1000LL},
        {"KB", 1000LL},
        {"M", 1000000LL},
        {"MB", 1000000LL},
        {"G", 1000000000LL},
        {"GB", 1000000000LL},
        {"T", 1000000000000LL},
        {"TB", 1000000000000LL},
        {"P", 1000000000000000LL},
        {"PB", 1000000000000000LL},
        {"KIB", 1LL << 10},
        {"MIB", 1LL << 20},
        {"GIB", 1LL << 30},
        {"TIB", 1LL << 40},
        {"PIB", 1LL << 50},
    }};
    for (const auto& [name, factor] : FACTORS)
        if (name == upper) return factor;
    return std::nullopt;
}

[[noreturn]] void throwOutOfRange(std::string_view text) {
    throw platform::NumberFormatException("Size out of range " + std::string(text));
}

}  // namespace

std::int64_t IOUtils::copy(std::istream& in, std::ostream& out) {
    std::array<char, COPY_BUFFER_SIZE> buffer;
    std::int64_t total = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize n = in.gcount();
        if (n > 0) {
            out.write(buffer.data(), n);
            if (!out) throw platform::IOException("Failed to write to the output stream");
            total += n;
        }
    }
    if (in.bad()) throw platform::IOException("Failed to read from the input stream");
    return total;
}

std::string IOUtils::readStringFromStream(std::istream& in, std::string_view charset) {
    std::ostringstream buffer;
    copy(in, buffer);
    const std::string bytes = std::move(buffer).str();
    return platform::decodeCharset(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), charset);
}

std::int64_t IOUtils::fromByteSize(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && isAsciiDigit(text[digits]))
        ++digits;
    if (digits == 0) throw platform::IllegalArgumentException("Invalid input " + std::string(text));

    std::int64_t factor = 1;
    if (digits < text.size()) {
        const auto found = unitFactor(text.substr(digits));
        if (!found) throw platform::IllegalArgumentException("Invalid input " + std::string(text));
        factor = *found;
    }

    // A wrapped size would turn a large limit into a negative one, so overflow is refused.
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t number = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int digit = text[i] - '0';
        if (number > (MAX - digit) / 10) throwOutOfRange(text);
        number = number * 10 + digit;
    }
    if (number > MAX / factor) throwOutOfRange(text);
    return number * factor;
}

std::ptrdiff_t IOUtils::getExtensionIndex(std::string_view filename) {
    const auto index = filename.rfind('.');
    return index == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(index);
}

std::optional<std::string> IOUtils::getFilenameExtension(std::string_view filename) {
    const auto index = filename.rfind('.');
    if (index == std::string_view::npos) return std::nullopt;
    return std::string(filename.substr(index + 1));
}

std::string IOUtils::getFilenameWithoutExtension(std::string_view filename) {
    const auto index = filename.rfind('.');
    return std::string(index == std::string_view::npos ? filename : filename.substr(0, index));
}

std::filesystem::path IOUtils::rolledFile(const std::filesystem::path& file, int index) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    return file.parent_path() / (base + "." + std::to_string(index) + ext);
}

void IOUtils::rollover(const std::filesystem::path& file, int maxFiles) {
    namespace fs = std::filesystem;
    // With no rolled name to move to, the file would otherwise be lost; keep one rolled copy.
    const int maximum = maxFiles < 1 ? 1 : maxFiles;

    const std::string name = file.filename().string();
    const std::string base = name.substr(0, name.rfind('.'));
    auto rolled = [&](int i) { return rolledFile(file, i); };

    auto renameTo = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec)
            throw platform::IOException("Faield to rename rolling log file to " + to.filename().string(),
                                        std::make_exception_ptr(fs::filesystem_error("rename", from, to, ec)));
    };

    for (int i = maximum; i >= 1; --i) {
        const fs::path current = rolled(i);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(current, ec))) continue;
        if (i == maximum) {
            fs::remove(current, ec);
            if (ec)
                throw platform::IOException("Failed to delete rolling log file " + base,
                                            std::make_exception_ptr(fs::filesystem_error("remove", current, ec)));
        } else {
            renameTo(current, rolled(i + 1));
        }
    }
    renameTo(file, rolled(1));
}

}  // namespace common::util
