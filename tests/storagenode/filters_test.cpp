/*
 * These tests check Filter, which maps message keys to dataset names, and Filters, which builds
 * start, collect, collect-split and stop Filter tables from one layout section. A Filter looks
 * each configured key up in a message and returns a map from dataset name to value. Held misses
 * are filled with a default. Filters sorts collect entries by their split flag, lists names, keys
 * and split infos across all four tables in a fixed order, and rejects malformed layouts with
 * LayoutError when built.
 */
#include <gtest/gtest.h>

#include "kel/archive/filters.hpp"

using kel::List;
using kel::Map;
using kel::Value;
using kel::archive::Filter;
using kel::archive::Filters;
using kel::archive::LayoutError;

namespace {

// The description always names dataset D, and the extra fields are merged in with set.
Value describe(std::initializer_list<Map::Entry> extra) {
    Map d{{"datasetname", "D"}};
    for (const auto& [k, v] : extra) d.set(k, v);
    return Value(std::move(d));
}

}  // namespace

// A key counts as found at top level or inside nested maps, but not inside lists. A top-level null
// counts as missing and also stops the nested search. Zero, false and empty text count as found. A
// miss is filled only when miss is exactly "hold": it takes the default unless the default is
// null, in which case -1. A message that is not a map finds nothing.
TEST(Filter, RoutesFoundValuesAndHeldMisses) {
    struct Case {
        const char* name;
        Value description;
        Value message;
        Value routed;
    };
    const Map empty;
    const Case cases[] = {
        {"found", describe({}), Map{{"a", 5}}, Map{{"D", 5}}},
        {"missing", describe({}), Map{{"b", 5}}, empty},
        {"null is missing", describe({}), Map{{"a", Value()}}, empty},
        {"zero counts", describe({}), Map{{"a", 0}}, Map{{"D", 0}}},
        {"false counts", describe({}), Map{{"a", false}}, Map{{"D", false}}},
        {"empty text counts", describe({}), Map{{"a", ""}}, Map{{"D", ""}}},
        {"nested", describe({}), Map{{"det", Map{{"a", 3}}}}, Map{{"D", 3}}},
        {"top-level null hides nested", describe({}), Map{{"a", Value()}, {"det", Map{{"a", 3}}}}, empty},
        {"lists are not searched", describe({}), Map{{"l", List{Map{{"a", 3}}}}}, empty},
        {"hold without default", describe({{"miss", "hold"}}), Map{}, Map{{"D", -1}}},
        {"hold with default", describe({{"miss", "hold"}, {"default", 7}}), Map{}, Map{{"D", 7}}},
        {"hold with null default", describe({{"miss", "hold"}, {"default", Value()}}), Map{}, Map{{"D", -1}}},
        {"hold with zero default", describe({{"miss", "hold"}, {"default", 0}}), Map{}, Map{{"D", 0}}},
        {"hold with false default", describe({{"miss", "hold"}, {"default", false}}), Map{}, Map{{"D", false}}},
        {"hold on null", describe({{"miss", "hold"}, {"default", 2}}), Map{{"a", Value()}}, Map{{"D", 2}}},
        {"found beats hold", describe({{"miss", "hold"}, {"default", 2}}), Map{{"a", 9}}, Map{{"D", 9}}},
        {"Hold in other case", describe({{"miss", "Hold"}}), Map{}, empty},
        {"miss true", describe({{"miss", true}}), Map{}, empty},
        {"message not a record", describe({{"miss", "hold"}}), Value(3), Map{{"D", -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case routes message key a through the description under test.
        Filter f(Map{{"a", c.description}});
        EXPECT_EQ(f.filter(c.message), c.routed);
    }
}

TEST(Filter, ALaterEntryForTheSameDatasetWinsButKeepsTheFirstPosition) {
    Filter f(Map{{"a", Map{{"datasetname", "D"}}}, {"x", Map{{"datasetname", "X"}}}, {"b", Map{{"datasetname", "D"}}}});
    // Both a and b name D, so b's value 2 replaces a's 1. D still stays at a's first position,
    // ahead of X.
    EXPECT_EQ(f.filter(Map{{"a", 1}, {"b", 2}, {"x", 0}}), Value(Map{{"D", 2}, {"X", 0}}));
    EXPECT_EQ(f.filter(Map{{"a", 1}}), Value(Map{{"D", 1}}));
    Value both = f.filter(Map{{"b", 2}, {"x", 3}, {"a", 1}});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both.as_map().entries()[0], (Map::Entry{"D", 2}));
    EXPECT_EQ(both.as_map().entries()[1], (Map::Entry{"X", 3}));
    // Only b gives a value: D enters at b's place, after X.
    EXPECT_EQ(f.filter(Map{{"b", 2}, {"x", 3}}).as_map().entries()[0].first, "X");
}

// Only split true or 1 moves an entry to filter_collect_split. False, "true", absent, null and 2
// all stay in collect. Split infos are [datasetname, splitSize] pairs, listed only where splitSize
// is present.
TEST(Filters, CollectIsDividedBySplitAndSplitPairsAreListedByPresence) {
    const Value section = Map{
        {"start", Map{{"t", Map{{"datasetname", "/s/t"}, {"split", 0}, {"splitSize", 1}}}}},
        {"collect", Map{
                        {"c_true", Map{{"datasetname", "/c/true"}, {"split", true}, {"splitSize", 100}}},
                        {"c_one", Map{{"datasetname", "/c/one"}, {"split", 1}, {"splitSize", 50}}},
                        {"c_false", Map{{"datasetname", "/c/false"}, {"split", false}, {"splitSize", 10}}},
                        {"c_text", Map{{"datasetname", "/c/text"}, {"split", "true"}, {"splitSize", 5}}},
                        {"c_absent", Map{{"datasetname", "/c/absent"}}},
                        {"c_null", Map{{"datasetname", "/c/null"}, {"split", Value()}}},
                        {"c_two", Map{{"datasetname", "/c/two"}, {"split", 2}, {"splitSize", 3}}},
                    }},
        {"stop", Map{{"e", Map{{"datasetname", "/e"}}}, {"t", Map{{"datasetname", "/s/t"}}}}},
        {"key2dataset", Map{}},  // the storage engine's layout may stand beside it
    };
    Filters filters(section);
    EXPECT_EQ(filters.filter_collect_split.keys(), (List{"c_true", "c_one"}));
    EXPECT_EQ(filters.filter_collect.keys(), (List{"c_false", "c_text", "c_absent", "c_null", "c_two"}));
    EXPECT_EQ(filters.filter_collect_split.getAllSplitDatasetInfos(), (List{List{"/c/true", 100}, List{"/c/one", 50}}));
    EXPECT_EQ(filters.filter_collect.getAllSplitDatasetInfos(),
              (List{List{"/c/false", 10}, List{"/c/text", 5}, List{"/c/two", 3}}));
    // The order is start, collect, then collect-split. Stop adds nothing because its entries have
    // no splitSize.
    EXPECT_EQ(filters.getAllSplitDatasetInfos(),
              (List{List{"/s/t", 1}, List{"/c/false", 10}, List{"/c/text", 5}, List{"/c/two", 3}, List{"/c/true", 100},
                    List{"/c/one", 50}}));
    // Names and keys follow start, collect, collect-split, stop, and duplicates are kept, so /s/t
    // and t each appear twice.
    EXPECT_EQ(filters.getAllDatasetNames(), (List{"/s/t", "/c/false", "/c/text", "/c/absent", "/c/null", "/c/two",
                                                  "/c/true", "/c/one", "/e", "/s/t"}));
    EXPECT_EQ(filters.keys(), (List{"t", "c_false", "c_text", "c_absent", "c_null", "c_two", "c_true", "c_one", "e", "t"}));
    // Descriptions come back as given, so index 2 is c_absent's map unchanged.
    EXPECT_EQ(filters.filter_collect.getAllDatasetInfos().at(2), section.at("collect").at("c_absent"));
    // The tables route as configured: one message, the four phases.
    const Value msg = Map{{"t", "12:00"}, {"c_true", 1}, {"c_absent", 2}, {"e", 3}};
    EXPECT_EQ(filters.filter_start.filter(msg), Value(Map{{"/s/t", "12:00"}}));
    EXPECT_EQ(filters.filter_collect.filter(msg), Value(Map{{"/c/absent", 2}}));
    EXPECT_EQ(filters.filter_collect_split.filter(msg), Value(Map{{"/c/true", 1}}));
    EXPECT_EQ(filters.filter_stop.filter(msg), Value(Map{{"/e", 3}, {"/s/t", "12:00"}}));
}

TEST(Filters, EmptyTablesRouteNothing) {
    // Tables may be empty; routing and every listing then give empty results.
    Filters filters(Map{{"start", Map{}}, {"collect", Map{}}, {"stop", Map{}}});
    EXPECT_EQ(filters.filter_start.filter(Map{{"a", 1}}), Value(Map{}));
    EXPECT_EQ(filters.getAllDatasetNames(), List{});
    EXPECT_EQ(filters.getAllSplitDatasetInfos(), List{});
    EXPECT_EQ(filters.filter_collect.getAllDatasetInfos(), List{});
}

TEST(Filters, LayoutsOutsideTheLimitsAreRefusedWhenBuilt) {
    const Value ok = Map{{"datasetname", "D"}};
    // Refused layouts: a null section, a missing start, start not a map, collect as a list, a
    // description that is not a map or lacks datasetname, split true without splitSize, and a
    // datasetname that is not text.
    const Value bad_sections[] = {
        Value(),
        Map{{"collect", Map{}}, {"stop", Map{}}},
        Map{{"start", Value()}, {"collect", Map{}}, {"stop", Map{}}},
        Map{{"start", Map{}}, {"collect", List{}}, {"stop", Map{}}},
        Map{{"start", Map{{"a", "D"}}}, {"collect", Map{}}, {"stop", Map{}}},
        Map{{"start", Map{{"a", Map{{"name", "D"}}}}}, {"collect", Map{}}, {"stop", Map{}}},
        Map{{"start", Map{}}, {"collect", Map{{"a", Map{{"datasetname", "D"}, {"split", true}}}}}, {"stop", Map{}}},
        Map{{"start", Map{}}, {"collect", Map{}}, {"stop", Map{{"a", Map{{"datasetname", 3}}}}}},
    };
    for (const auto& s : bad_sections) EXPECT_THROW(Filters{s}, LayoutError) << kel::repr(s);
    // The smallest accepted layout: three map tables, with one described entry in start.
    EXPECT_NO_THROW(Filters(Map{{"start", Map{{"a", ok}}}, {"collect", Map{}}, {"stop", Map{}}}));
}
