#include "kel/secrets.hpp"

#include <array>
#include <cctype>
#include <vector>

namespace kel {

namespace {

// The words of a name, in lower case: split at every character that is no
// letter or digit, and where a lower-case letter or digit meets a capital.
std::vector<std::string> words_of(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    char previous = 0;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            if (std::isupper(u) && !word.empty() &&
                (std::islower(static_cast<unsigned char>(previous)) || std::isdigit(static_cast<unsigned char>(previous)))) {
                words.push_back(std::move(word));
                word.clear();
            }
            word += static_cast<char>(std::tolower(u));
        }
        previous = c;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

bool is_secret_name(std::string_view name) {
    constexpr std::array<std::string_view, 6> kInside = {"password", "passwd", "passphrase", "secret", "token",
                                                        "credential"};
    constexpr std::array<std::string_view, 4> kWords = {"pwd", "pkey", "privatekey", "apikey"};
    constexpr std::array<std::string_view, 3> kBeforeKey = {"private", "api", "access"};
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view part : kInside)
        if (lower.find(part) != std::string::npos) return true;
    const std::vector<std::string> words = words_of(name);
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (std::string_view w : kWords)
            if (words[i] == w) return true;
        if (i + 1 < words.size() && words[i + 1] == "key")
            for (std::string_view w : kBeforeKey)
                if (words[i] == w) return true;
    }
    return false;
}

Value masked(const Value& v) {
    if (v.is_map()) {
        Map out;
        for (const auto& [k, item] : v.as_map())
            out.set(k, is_secret_name(k) && !item.is_null() ? Value("***") : masked(item));
        return Value(std::move(out));
    }
    if (v.is_list()) {
        List out;
        for (const Value& item : v.as_list()) out.push_back(masked(item));
        return Value(std::move(out));
    }
    return v;
}

std::string shown(const Value& v) { return repr(masked(v)); }

}  // namespace kel
