// Secrets are never shown: every rendering of a value for a person masks the
// value of each entry with a secret name, at any depth.
#include <gtest/gtest.h>

#include "kel/json.hpp"
#include "kel/secrets.hpp"

using kel::GenericArray;
using kel::List;
using kel::Map;
using kel::Tagged;
using kel::Value;

namespace {

// How many times `part` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& part) {
    // The search resumes after each match, so matches never overlap: "aaaa" holds "aa" twice.
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

// Each value goes through up to four renderings. Each must lack "hunter2", hold exactly `masked`
// quoted "***" strings and still show the text that is no secret.
TEST(Secrets, NoRenderingShowsASecretAtAnyDepth) {
    struct Case {
        const char* name;
        Value value;
        std::size_t masked;  // entries shown as "***"
        bool json = true;    // has a JSON form
    };
    const Value secret_text = "hunter2";
    // Masking goes by key name: seven spellings of a secret key are masked and key_filename is
    // not. A secret key holding a map or a list is shown as one "***", so its inner entries add
    // nothing to the count.
    const Case cases[] = {
        {"top level", Map{{"password", secret_text}, {"user", "ok-visible"}}, 1},
        {"every spelling", Map{{"Password", "hunter2"}, {"db_passwd", "hunter2"}, {"apiKey", "hunter2"},
                               {"ACCESS-KEY", "hunter2"}, {"private_key", "hunter2"}, {"token", "hunter2"},
                               {"clientSecret", "hunter2"}, {"key_filename", "ok-visible"}}, 7},
        {"nested maps", Map{{"a", Map{{"b", Map{{"secret", secret_text}, {"c", "ok-visible"}}}}}}, 1},
        {"maps in lists", Map{{"list", List{1, Map{{"token", secret_text}}, List{Map{{"pwd", secret_text}}}}},
                              {"c", "ok-visible"}}, 2},
        {"a list at the top", Value(List{Map{{"passphrase", secret_text}}, "ok-visible"}), 1},
        {"a tagged map", Map{{"t", Tagged(1234, Map{{"credential", secret_text}, {"c", "ok-visible"}})}}, 1, false},
        {"tags in tags in a list", Value(List{Tagged(7, Tagged(8, Map{{"password", secret_text}})), "ok-visible"}), 1, false},
        {"an array of maps", Map{{"arr", GenericArray({2}, List{Map{{"password", secret_text}}, "ok-visible"})}}, 1, false},
        {"a secret holding a map", Map{{"secrets", Map{{"inner", secret_text}}}, {"c", "ok-visible"}}, 1},
        {"a secret holding a list", Map{{"tokens", List{secret_text}}, {"c", "ok-visible"}}, 1},
        {"a null secret is shown as null", Map{{"password", Value()}, {"c", "ok-visible"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<const char*, std::string>> texts = {{"repr", kel::repr(c.value)},
                                                                  {"repr of masked", kel::repr(kel::masked(c.value))}};
        // Cases with tagged items or arrays set json to false, so only their repr forms are
        // checked.
        if (c.json) {
            texts.emplace_back("json_shown", kel::json_shown(c.value));
            texts.emplace_back("JSON of masked", kel::dumps_json(kel::masked(c.value)));
        }
        for (const auto& [how, text] : texts) {
            SCOPED_TRACE(how);
            EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
            // Counting the quoted mask catches a secret left unmasked, a mask put on an entry that
            // is no secret, and a mask written twice.
            EXPECT_EQ(count_of(text, "\"***\""), c.masked) << text;
            EXPECT_NE(text.find("ok-visible"), std::string::npos) << "what is no secret is shown: " << text;
        }
        // Since repr of the raw value equals repr of its masked copy, repr masks by itself.
        EXPECT_EQ(kel::repr(c.value), kel::repr(kel::masked(c.value))) << "one rule for every rendering";
    }
}

// Rendering and masking must not change the record, so it is compared with a copy made beforehand.
TEST(Secrets, MaskingLeavesTheValueItselfAlone) {
    const Value record = Map{{"password", "hunter2"}, {"list", List{Map{{"token", "t"}}}}};
    const Value copy = record;
    (void)kel::repr(record);
    (void)kel::masked(record);
    EXPECT_EQ(record, copy);
    EXPECT_EQ(kel::dumps_json(record), R"({"password": "hunter2", "list": [{"token": "t"}]})")
        << "data written as JSON (Kafka records, files) keeps every value";
}
