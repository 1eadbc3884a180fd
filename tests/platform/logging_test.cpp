/*
 * Tests a process-wide logger registry in which dotted names form a parent chain. A record goes to
 * the handlers of its logger and of every ancestor once the effective level allows it. reset
 * returns the root to WARNING with no handlers, so each test calls it first and last.
 */
#include <gtest/gtest.h>

#include "kel/logging.hpp"

namespace lg = kel::logging;

namespace {
// Collects every record its handler gets. The handler's lambda captures this, so a Capture must
// not move while its handler is registered.
struct Capture {
    std::vector<lg::LogRecord> records;
    std::shared_ptr<lg::CallbackHandler> handler =
        std::make_shared<lg::CallbackHandler>([this](const lg::LogRecord& r) { records.push_back(r); });
};
}  // namespace

TEST(Logging, RecordsPropagateToAncestorHandlersByEffectiveLevel) {
    lg::reset();
    Capture root, mid;
    lg::getLogger().add_handler(root.handler);
    lg::getLogger("kel.core").add_handler(mid.handler);
    lg::Logger& leaf = lg::getLogger("kel.core.kel_fabric");
    // The leaf and kel.core stay NOTSET, so the leaf takes INFO from kel: debug reaches no
    // handler, while info reaches both.
    lg::getLogger("kel").set_level(lg::INFO);
    leaf.debug("hidden");
    leaf.info("shown");
    ASSERT_EQ(root.records.size(), 1u);
    ASSERT_EQ(mid.records.size(), 1u);
    EXPECT_EQ(root.records[0].name, "kel.core.kel_fabric");
    EXPECT_EQ(root.records[0].levelname, "INFO");
    lg::reset();
    EXPECT_EQ(lg::getLogger().level(), lg::WARNING);
    EXPECT_TRUE(lg::getLogger().handlers().empty());
    EXPECT_EQ(lg::getLogger("kel.core").level(), lg::NOTSET);
}

TEST(Logging, ALoggerMadeLaterBecomesTheParentOfEarlierDescendants) {
    lg::reset();
    Capture parent;
    lg::Logger& child = lg::getLogger("late.parent.child");
    lg::getLogger("late.parent").add_handler(parent.handler);
    child.warning("up");
    EXPECT_EQ(parent.records.size(), 1u);
    lg::reset();
}

TEST(Logging, GetLoggerConfiguresLevelAndReplacesItsOwnHandlers) {
    lg::reset();
    lg::Logger& l = lg::get_logger("kel.test.configured", lg::DEBUG, false);
    EXPECT_EQ(l.level(), lg::DEBUG);
    EXPECT_EQ(l.handlers().size(), 1u);
    lg::get_logger("kel.test.configured", lg::ERROR, false);
    EXPECT_EQ(l.handlers().size(), 1u);
    EXPECT_EQ(l.level(), lg::ERROR);
    lg::reset();
}

TEST(Logging, LevelNamesAndTheElasticSwitch) {
    EXPECT_EQ(lg::level_from_name("CRITICAL"), 50);
    EXPECT_THROW(lg::level_from_name("LOUD"), std::invalid_argument);
    // A number with no registered name gets a made-up name instead of an error.
    EXPECT_EQ(lg::level_name(25), "Level 25");
    ::setenv("ELASTIC_ENABLE", "true", 1);
    EXPECT_TRUE(lg::ELASTIC_ENABLE());
    ::setenv("ELASTIC_ENABLE", "0", 1);
    EXPECT_FALSE(lg::ELASTIC_ENABLE());
    ::unsetenv("ELASTIC_ENABLE");
    EXPECT_FALSE(lg::ELASTIC_ENABLE());
}
