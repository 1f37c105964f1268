/*
 * Feeds CheckSceneSetup one accepted set-up and variants of it, and pins the status codes, their
 * order and what is left in SetupState. The table-driven suite starts every case from Valid(),
 * applies the case's change and runs with a new state, so cases cannot affect one another. The two
 * plain tests cover what a single status cannot show: which format and mode win when several are
 * offered, and how one state develops over several calls.
 */
#include "src/source/cef/scene_setup_check.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova::scene {
namespace {

// The baseline that passes every check, so a case that breaks one field fails for that field
// alone. The window fills the target exactly, which puts each window edge one step from refusal.
SceneSetupParams Valid() {
  SceneSetupParams p;
  p.sourceName = kSceneSourceName;
  // The rectangle's order is top, left, bottom, right: this one is 720 high and 1280 wide, which
  // is why right = 1281 and bottom = 721 are the first values outside.
  p.target = {0, 0, 720, 1280};
  p.window = {0, 0, 720, 1280};
  p.pixelFormats = {1};
  p.bufferModes = 2;
  p.limit = 0;
  p.deviceScaleFactor = 1.0f;
  p.depth = 32;
  p.depthPerComponent = 8;
  // Not zero, so the reply's id on success can be told from the 0 that a refusal carries.
  p.requestId = 9;
  return p;
}

// One row of the table. The name also becomes the test's name through the generator at the end of
// the suite, so it must be unique and hold only letters, digits and underscores.
struct SetupCase {
  const char* name;
  std::function<void(SceneSetupParams&)> change;
  uint32_t status;
};

class SceneSetupChecks : public testing::TestWithParam<SetupCase> {};

TEST_P(SceneSetupChecks, StatusOfTheFirstFailingCheck) {
  SceneSetupParams params = Valid();
  GetParam().change(params);
  SetupState state;
  const SceneSetupResult result = CheckSceneSetup(params, &state);
  EXPECT_EQ(result.status, GetParam().status);
  if (result.status != kSetupOk) {
    // A refusal carries only its status.
    EXPECT_EQ(result.requestId, 0u);
    EXPECT_EQ(result.window, SceneRect{});
    EXPECT_EQ(result.pixelFormat, 0u);
    EXPECT_EQ(result.bufferMode, 0u);
  } else {
    EXPECT_EQ(result.requestId, params.requestId);
    EXPECT_EQ(result.window, params.window);
  }
}

const float kNaN = std::nanf("");

// Limits are tested in pairs, the last accepted value beside the first refused one. For the size,
// 16384 x 16384 pixels at four bytes each are exactly 1 GiB, and one more row adds 65536 bytes.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, SceneSetupChecks,
    testing::Values(
        SetupCase{"valid", [](SceneSetupParams&) {}, 200},
        SetupCase{"nameLonger", [](SceneSetupParams& p) { p.sourceName += "x"; }, 400},
        SetupCase{"nameShorter", [](SceneSetupParams& p) { p.sourceName.pop_back(); }, 400},
        SetupCase{"emptyTarget", [](SceneSetupParams& p) { p.target = {0, 10, 10, 10}; }, 403},
        SetupCase{"exactly1GiB",
                  [](SceneSetupParams& p) { p.target = p.window = {0, 0, 16384, 16384}; }, 200},
        SetupCase{"oneRowMore",
                  [](SceneSetupParams& p) { p.target = p.window = {0, 0, 16385, 16384}; }, 404},
        SetupCase{"hugeTargetNoOverflow",
                  [](SceneSetupParams& p) {
                    // Each side is 2^32 - 1 long, too much for int32_t, and the area times four
                    // does not fit in 64 bits either; arithmetic that wrapped could make this
                    // target look small.
                    p.target = {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
                  },
                  404},
        SetupCase{"windowOutLeft", [](SceneSetupParams& p) { p.window.left = -1; }, 405},
        SetupCase{"windowOutRight", [](SceneSetupParams& p) { p.window.right = 1281; }, 405},
        SetupCase{"windowOutTop", [](SceneSetupParams& p) { p.window.top = -1; }, 405},
        SetupCase{"windowOutBottom", [](SceneSetupParams& p) { p.window.bottom = 721; }, 405},
        SetupCase{"windowEmpty", [](SceneSetupParams& p) { p.window = {5, 5, 5, 9}; }, 405},
        SetupCase{"depthNegative", [](SceneSetupParams& p) { p.depth = -1; }, 200},
        SetupCase{"depth32", [](SceneSetupParams& p) { p.depth = 32; }, 200},
        SetupCase{"depth33", [](SceneSetupParams& p) { p.depth = 33; }, 408},
        SetupCase{"depth0", [](SceneSetupParams& p) { p.depth = 0; }, 408},
        SetupCase{"limit65535", [](SceneSetupParams& p) { p.limit = 65535; }, 200},
        SetupCase{"limit65536", [](SceneSetupParams& p) { p.limit = 65536; }, 406},
        SetupCase{"perComponent0", [](SceneSetupParams& p) { p.depthPerComponent = 0; }, 409},
        SetupCase{"perComponent33", [](SceneSetupParams& p) { p.depthPerComponent = 33; }, 409},
        SetupCase{"scale1000", [](SceneSetupParams& p) { p.deviceScaleFactor = 1000.0f; }, 200},
        SetupCase{"scale1000_1", [](SceneSetupParams& p) { p.deviceScaleFactor = 1000.1f; }, 407},
        SetupCase{"scaleNaN", [](SceneSetupParams& p) { p.deviceScaleFactor = kNaN; }, 407},
        SetupCase{"scale0", [](SceneSetupParams& p) { p.deviceScaleFactor = 0.0f; }, 200},
        SetupCase{"formats3", [](SceneSetupParams& p) { p.pixelFormats = {3}; }, 401},
        SetupCase{"modes4", [](SceneSetupParams& p) { p.bufferModes = 4; }, 402},
        // Order: a bad depth is reported before a bad limit, a bad name before everything.
        SetupCase{"depthBeforeLimit",
                  [](SceneSetupParams& p) {
                    // Both values are out of range on their own, so the status shows which check
                    // ran first.
                    p.depth = 40;
                    p.limit = 70000;
                  },
                  408},
        SetupCase{"nameFirst",
                  [](SceneSetupParams& p) {
                    p.sourceName = "x";
                    p.target = {};
                  },
                  400}),
    [](const testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

// The better choice does not depend on list order: 1 wins although 2 comes first. A mode value of
// 3 offers both 1 and 2, and 2 wins.
TEST(SceneSetupCheck, ChoosesFormatOneAndModeTwoWhenOffered) {
  SceneSetupParams params = Valid();
  params.pixelFormats = {2, 1};
  params.bufferModes = 3;
  SetupState state;
  SceneSetupResult result = CheckSceneSetup(params, &state);
  EXPECT_EQ(result.pixelFormat, 1u);
  EXPECT_EQ(result.bufferMode, 2u);
  params.pixelFormats = {2};
  params.bufferModes = 1;
  result = CheckSceneSetup(params, &state);
  EXPECT_EQ(result.pixelFormat, 2u);
  EXPECT_EQ(result.bufferMode, 1u);
}

// One state is used for all calls on purpose: the accepted run fills it, so a later zero must come
// from a refusal and not from the initial value.
TEST(SceneSetupCheck, RefusalsStoreWhatPassedAndClearTheirOwnValue) {
  SetupState state;
  ASSERT_EQ(CheckSceneSetup(Valid(), &state).status, 200u);
  EXPECT_EQ(state.depth, 32);
  EXPECT_EQ(state.coordinateSystem, (SceneRect{0, 0, 720, 1280}));

  SceneSetupParams bad = Valid();
  // Target and window shrink together so that the window check still passes, and the size differs
  // from the first run so that a newly stored area can be told from an old one.
  bad.target = {0, 0, 100, 200};
  bad.window = {0, 0, 100, 200};
  bad.depth = 33;
  EXPECT_EQ(CheckSceneSetup(bad, &state).status, 408u);
  EXPECT_EQ(state.depth, 0);                                      // cleared by its check
  EXPECT_EQ(state.coordinateSystem, (SceneRect{0, 0, 100, 200}));  // stored before it
  EXPECT_EQ(state.depthPerComponent, 8);                           // not reached: kept

  bad = Valid();
  bad.target = {};
  EXPECT_EQ(CheckSceneSetup(bad, &state).status, 403u);
  EXPECT_EQ(state.coordinateSystem, SceneRect{});

  bad = Valid();
  bad.deviceScaleFactor = 2000.0f;
  EXPECT_EQ(CheckSceneSetup(bad, &state).status, 407u);
  EXPECT_EQ(state.deviceScaleFactor, 0.0f);
}

}  // namespace
}  // namespace kova::scene
