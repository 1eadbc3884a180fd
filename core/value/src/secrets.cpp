/*
 * Decides which map keys name secrets and replaces their values with kSecretMask before a value is
 * shown. is_secret_name first looks for a secret word anywhere in the lower-cased name. It then
 * splits the name into words with words_of and matches whole words, or a word followed by "key".
 * masked walks a value recursively, rebuilding maps, lists, tagged items and generic arrays, and
 * json_shown serializes that masked copy. A null value is never masked, so an absent secret still
 * shows as null.
 */
#include "kel/secrets.hpp"

#include <array>
#include <cctype>
#include <vector>

#include "kel/json.hpp"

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
            // Example: "apiKey" splits into "api" and "key" because 'K' follows the lower-case
            // 'i'. "APIKey" stays the one word "apikey", since a capital after a capital never
            // splits.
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
    // Substring test: "db_password_hash" or "tokens" match, because these words need not stand
    // alone in the name.
    for (std::string_view part : kInside)
        if (lower.find(part) != std::string::npos) return true;
    // Whole words keep short parts like "pwd" from matching inside longer words. "access_key"
    // splits into access and key and matches through kBeforeKey, while "key" alone or "keyboard"
    // does not match.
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

// A null value is shown as it is even under a secret name.
bool hides_secret(std::string_view name, const Value& value) { return !value.is_null() && is_secret_name(name); }

Value masked(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Map: {
        Map out;
        // Each entry is judged by its own key. A masked entry is replaced whole, so a map under a
        // secret key is never walked or shown.
        for (const auto& [k, item] : v.as_map()) out.set(k, hides_secret(k, item) ? Value(std::string(kSecretMask)) : masked(item));
        return Value(std::move(out));
    }
    case Value::Kind::List: {
        List out;
        out.reserve(v.as_list().size());
        for (const Value& item : v.as_list()) out.push_back(masked(item));
        return Value(std::move(out));
    }
    // The tag is kept and only the content is masked.
    case Value::Kind::Tagged: return Value(Tagged(v.as_tagged().tag(), masked(v.as_tagged().content())));
    case Value::Kind::GenericArray: {
        const GenericArray& a = v.as_generic_array();
        List out;
        out.reserve(a.elements().size());
        for (const Value& item : a.elements()) out.push_back(masked(item));
        return Value(GenericArray(a.shape(), std::move(out), a.column_major()));
    }
    // Scalars, text, bytes, ndarrays and wide integers come back unchanged, because only maps
    // carry key names.
    default: return v;
    }
}

// Serializes a masked copy and leaves the caller's value as it was.
std::string json_shown(const Value& v) { return dumps_json(masked(v)); }

}  // namespace kel
