/*
 * Pins the pure placement functions with tables: addresses to sites, windows to frame demand, slot
 * loads to a chosen slot, and cores to an instance limit. No instance is started. Table rows are
 * streamed into the expectation, so a failure prints its address or case name.
 */
#include "engine/devtools/browser/instance_pool.h"

#include <gtest/gtest.h>

namespace kova::engine {
namespace {

TEST(PlacementSiteTest, GroupsHostsOfOneSiteAndNothingElse) {
  struct Case {
    const char* url;
    const char* site;
  } cases[] = {
      {"http://a.example.com/x", "example.com"},
      {"https://b.c.example.com:8443/", "example.com"},
      {"http://EXAMPLE.com./", "example.com"},
      {"http://example.org/", "example.org"},
      {"http://localhost:9000/", "localhost"},
      {"http://127.0.0.1:9000/", "127.0.0.1"},
      {"http://10.1.2.3/", "10.1.2.3"},
      {"http://[::1]:80/", "[::1]"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PlacementSite(c.url), c.site) << c.url;
}

TEST(PlacementRuleTest, Table) {
  const double full = WindowDemand(1280, 720, 60);  // 60
  EXPECT_DOUBLE_EQ(full, 60);
  // A quarter of the 1280×720 area gives a quarter of the demand: 60 × 0.25 = 15.
  EXPECT_DOUBLE_EQ(WindowDemand(640, 360, 60), 15);
  EXPECT_DOUBLE_EQ(WindowDemand(1280, 720, 240), 60);  // no window asks for more than 60
  // Slots read {running, holds_site, demand} and are judged against the default capacity of 100. A
  // full window (60) fits beside 30 (90 in all) but not beside 60 (120); a small one (15) still
  // fits beside 75.
  struct Case {
    const char* name;
    std::vector<SlotLoad> slots;
    int preferred;
    double demand;
    int most;
    size_t expected;
  } cases[] = {
      {"the site's instance wins over room elsewhere",
       {{true, false, 0}, {true, true, 90}}, 0, full, 8, 1},
      {"a stopped instance that once held the site does not count",
       {{true, false, 0}, {false, true, 0}}, -1, full, 8, 0},
      {"the current instance keeps a window it has room for",
       {{true, false, 30}, {true, false, 0}}, 0, full, 8, 0},
      {"no room where it is: the roomiest that fits",
       {{true, false, 60}, {true, false, 30}, {true, false, 10}}, 0, full, 8, 2},
      {"no room anywhere: a new instance while the limit allows",
       {{true, false, 60}, {true, false, 60}, {false, false, 0}}, -1, full, 8, 2},
      {"the limit reached: the least loaded",
       {{true, false, 120}, {true, false, 60}, {false, false, 0}}, -1, full, 2, 1},
      {"one instance allowed: always the first",
       {{true, false, 600}}, -1, full, 1, 0},
      {"small windows share an instance",
       {{true, false, 75}, {false, false, 0}}, -1, WindowDemand(640, 360, 60), 8, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseSlot(c.slots, c.preferred, c.demand, c.most), c.expected) << c.name;
  }
}

// The cores are divided by 1.6 and rounded down, but never below 1: 1 / 1.6 = 0.6 becomes 1, 8 /
// 1.6 is 5, and 15 / 1.6 = 9.4 becomes 9.
TEST(PlacementRuleTest, CoresBoundTheInstances) {
  EXPECT_EQ(InstancesForCores(1), 1);
  EXPECT_EQ(InstancesForCores(2), 1);
  EXPECT_EQ(InstancesForCores(8), 5);
  EXPECT_EQ(InstancesForCores(15), 9);
  EXPECT_GE(UsableCores(), 1);
}

}  // namespace
}  // namespace kova::engine
