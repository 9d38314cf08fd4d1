// Event identifiers: the layout, the table of names, and the key each
// raising site passes.
#include <gtest/gtest.h>

#include <set>

#include "events/KREvents.h"

namespace {

TEST(EventsTest, DefinitionsMatchTheLayoutAndAreUnique) {
  std::set<int64_t> ids;
  std::set<std::string_view> names;
  int64_t previous = 0;
  for (const auto& d : KREvents::definitions()) {
    EXPECT_GT(d.id, previous) << d.name;
    previous = d.id;
    EXPECT_EQ(d.id & 0xFF, 1) << d.name;  // source KRALumo
    const int64_t category = (d.id >> 8) & 0xFF;
    EXPECT_TRUE(category == 103 || category == 104) << d.name;
    EXPECT_LT(d.id, 1 << 24) << d.name;
    EXPECT_TRUE(ids.insert(d.id).second);
    EXPECT_TRUE(names.insert(d.name).second);
    EXPECT_FALSE(d.description.empty());
    EXPECT_EQ(KREvents::find(d.id), &d);
  }
  EXPECT_EQ(ids.size(), 9u);
}

TEST(EventsTest, NamesKeysAndLookups) {
  EXPECT_EQ(KREvents::nameOf(3303169), "na_rum_message_throttle");
  EXPECT_EQ(KREvents::find(KREvents::na_rum_message_throttle)->key, "reason");
  EXPECT_EQ(KREvents::find(KREvents::na_rum_klumoapplication_exit)->key, "");
  EXPECT_EQ(KREvents::find(KREvents::na_rum_message_empty_read)->key, "id");
  EXPECT_EQ(KREvents::nameOf(0x2a6801), "na_rum_browser_not_configured");
  EXPECT_EQ(KREvents::find(1), nullptr);
  EXPECT_EQ(KREvents::nameOf(1), "unknown");
  EXPECT_EQ(KREvents::makeEventId(50, KREvents::Category::ORQStatus, KREvents::Source::KRALumo),
            0x326701);
}

}  // namespace
