// Event identifiers: the layout, the table of names, and the key each
// raising site passes.
#include <gtest/gtest.h>

#include <set>

#include "events/KREvents.h"

namespace {

// Walks the table of event definitions and checks each identifier's bytes (source lowest, category
// next, number above), then probes lookups by identifier and the packing function. Both tests read
// the same constant table, so they need no set-up or order.
TEST(EventsTest, DefinitionsMatchTheLayoutAndAreUnique) {
  std::set<int64_t> ids;
  std::set<std::string_view> names;
  int64_t previous = 0;
  for (const auto& d : korv::events::definitions()) {
    // Strictly rising from 0 means positive identifiers without duplicates.
    EXPECT_GT(d.id, previous) << d.name;
    previous = d.id;
    EXPECT_EQ(d.id & 0xFF, 1) << d.name;  // source KRALumo
    const int64_t category = (d.id >> 8) & 0xFF;
    EXPECT_TRUE(category == 103 || category == 104) << d.name;
    EXPECT_LT(d.id, 1 << 24) << d.name;
    EXPECT_TRUE(ids.insert(d.id).second);
    EXPECT_TRUE(names.insert(d.name).second);
    EXPECT_FALSE(d.description.empty());
    // Compares addresses, so find must return the table's own entry, not a copy.
    EXPECT_EQ(korv::events::find(d.id), &d);
  }
  EXPECT_EQ(ids.size(), 9u);
}

TEST(EventsTest, NamesKeysAndLookups) {
  EXPECT_EQ(korv::events::nameOf(3303169), "na_rum_message_throttle");
  EXPECT_EQ(korv::events::find(korv::events::na_rum_message_throttle)->key, "reason");
  EXPECT_EQ(korv::events::find(korv::events::na_rum_klumoapplication_exit)->key, "");
  EXPECT_EQ(korv::events::find(korv::events::na_rum_message_empty_read)->key, "id");
  EXPECT_EQ(korv::events::nameOf(0x2a6801), "na_rum_browser_not_configured");
  EXPECT_EQ(korv::events::find(1), nullptr);
  EXPECT_EQ(korv::events::nameOf(1), "unknown");
  // 50 is 0x32 and the category 103 is 0x67, giving 0x326701, or 3303169 in decimal, the
  // identifier looked up first.
  EXPECT_EQ(korv::events::makeEventId(50, korv::events::Category::ORQStatus,
                                      korv::events::Source::KRALumo),
            0x326701);
}

}  // namespace
