#pragma once
// Loads the vectors beside these tests (tests/common/mldsa/data/<file>): "field = value" lines in
// hex, one case per block, blocks separated by blank lines, "#" starting a comment line.
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common::mldsa::test {

inline std::string dataPath(std::string_view name) {
    return std::string(TOLVANE_TEST_DATA) + "/../common/mldsa/data/" + std::string(name);
}

inline std::vector<std::uint8_t> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

class VectorCase {
public:
    explicit VectorCase(std::string where) : where_(std::move(where)) {}
    const std::string& text(std::string_view field) const {
        auto it = fields_.find(field);
        if (it == fields_.end()) throw std::runtime_error(where_ + ": no field " + std::string(field));
        return it->second;
    }
    std::vector<std::uint8_t> bytes(std::string_view field) const { return fromHex(text(field)); }
    const std::string& where() const noexcept { return where_; }
    void set(std::string field, std::string value) { fields_[std::move(field)] = std::move(value); }
    bool empty() const noexcept { return fields_.empty(); }

private:
    std::string where_;
    std::map<std::string, std::string, std::less<>> fields_;
};

// Every case of the file; a missing, empty or malformed file throws, so the test fails.
inline std::vector<VectorCase> loadVectors(std::string_view name) {
    const std::string path = dataPath(name);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open vector file " + path);
    auto trim = [](const std::string& s) {
        const auto first = s.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    };
    std::vector<VectorCase> cases;
    VectorCase current("");
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            if (line.empty() && !current.empty()) cases.push_back(std::move(current));
            if (line.empty()) current = VectorCase("");
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": expected \"field = value\"");
        if (current.empty()) current = VectorCase(std::string(name) + ":" + std::to_string(lineNo));
        current.set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    if (!current.empty()) cases.push_back(std::move(current));
    if (cases.empty()) throw std::runtime_error("no vectors in " + path);
    return cases;
}

}  // namespace common::mldsa::test
