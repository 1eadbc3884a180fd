// Environment settings: a text of digits for a number in the setting's
// range, or an error naming the setting; never a number read from part of
// the text, wrapped past 2**64, or taken from a sign.
#include <gtest/gtest.h>

#include <optional>

#include "kel/env_setting.hpp"
#include "kel/errors.hpp"
#include "kel_test/scoped_env.hpp"

namespace {

// Only a name and default are given, so the bounds are 1 to 2**64-1, as the refusal texts below
// state.
const kel::EnvSetting kPositive{"KEL_TEST_POSITIVE", 16};
// kMostIntSetting acts as 2147483647, the upper bound quoted in the out-of-range message for this
// setting.
const kel::EnvSetting kWhole{"KEL_TEST_WHOLE", 2000, 0, kel::kMostIntSetting};
const kel::EnvSetting kBounded{"KEL_TEST_BOUNDED", 8, 1, 1000000};

// The setting is held by reference; the three settings above live for the whole program, so the
// references stay valid.
struct Case {
    const kel::EnvSetting& setting;
    std::optional<std::string> text;   // none: unset
    std::optional<std::size_t> value;  // none: refused
    std::string error;                 // the refusal's text
};

}  // namespace

TEST(EnvSetting, ReadsDigitsInRangeAndNamesTheSettingOtherwise) {
    // Text that is not plain digits is quoted and called not a positive whole number when the
    // minimum is 1, or not a whole number when it is 0. Digits outside the bounds are unquoted and
    // reported as out of range with both bounds, including values past 2**64, so nothing wraps.
    const std::vector<Case> table = {
        {kPositive, std::nullopt, 16, ""},
        {kPositive, "1", 1, ""},
        {kPositive, "18446744073709551615", 18446744073709551615ull, ""},
        {kPositive, "18446744073709551616", std::nullopt,
         "setting KEL_TEST_POSITIVE=18446744073709551616 is out of range: 1 to 18446744073709551615"},
        {kPositive, "99999999999999999999999", std::nullopt, "is out of range: 1 to 18446744073709551615"},
        {kPositive, "0", std::nullopt, "setting KEL_TEST_POSITIVE='0' is not a positive whole number"},
        {kPositive, "", std::nullopt, "setting KEL_TEST_POSITIVE='' is not a positive whole number"},
        {kPositive, "abc", std::nullopt, "setting KEL_TEST_POSITIVE='abc' is not a positive whole number"},
        {kPositive, "-1", std::nullopt, "setting KEL_TEST_POSITIVE='-1' is not a positive whole number"},
        {kPositive, "+5", std::nullopt, "setting KEL_TEST_POSITIVE='+5' is not a positive whole number"},
        {kPositive, " 5", std::nullopt, "not a positive whole number"},
        {kPositive, "5\n", std::nullopt, "not a positive whole number"},
        {kPositive, "5k", std::nullopt, "not a positive whole number"},
        {kWhole, std::nullopt, 2000, ""},
        {kWhole, "0", 0, ""},
        {kWhole, "2147483647", 2147483647, ""},
        {kWhole, "2147483648", std::nullopt, "setting KEL_TEST_WHOLE=2147483648 is out of range: 0 to 2147483647"},
        {kWhole, "abc", std::nullopt, "setting KEL_TEST_WHOLE='abc' is not a whole number"},
        {kWhole, "-1", std::nullopt, "setting KEL_TEST_WHOLE='-1' is not a whole number"},
        {kBounded, "1000000", 1000000, ""},
        {kBounded, "1000001", std::nullopt, "setting KEL_TEST_BOUNDED=1000001 is out of range: 1 to 1000000"},
        {kBounded, "18446744073709551616", std::nullopt,
         "setting KEL_TEST_BOUNDED=18446744073709551616 is out of range: 1 to 1000000"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(std::string(c.setting.name()) + "=" + c.text.value_or("(unset)"));
        // env lives only for this iteration, so one row's value does not reach the next.
        std::optional<kel_test::ScopedEnv> env;
        if (c.text) env.emplace(c.setting.name(), *c.text);
        else ::unsetenv(c.setting.name());
        if (c.value) {
            EXPECT_EQ(c.setting.read(), *c.value);
            // With this setting valid, the start-up check passes, so no other setting declared in
            // the program is bad at this point.
            EXPECT_NO_THROW(kel::check_env_settings());
            continue;
        }
        try {
            c.setting.read();
            ADD_FAILURE() << "accepted";
        } catch (const kel::TypeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // the start-up check reads every declared setting, these among them
        EXPECT_THROW(kel::check_env_settings(), kel::TypeError);
    }
}

TEST(EnvSetting, TheStartUpCheckReadsTheSettingsOfTheLinkedCode) {
    // the decoder's limit is declared by kel_value, which this test links
    kel_test::ScopedEnv limit("KEL_DECODE_MAX_ITEMS", "0");
    try {
        kel::check_env_settings();
        ADD_FAILURE() << "accepted";
    } catch (const kel::TypeError& e) {
        EXPECT_STREQ(e.what(), "setting KEL_DECODE_MAX_ITEMS='0' is not a positive whole number");
    }
}
