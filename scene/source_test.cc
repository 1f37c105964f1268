#include "scene/source.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/murmur_hash.h"
#include "scene/testing/test_host.h"

namespace kova::scene {
namespace {

using testing::Frame;
using testing::PairedSource;
using testing::RecordingListener;
using testing::Role;

// Just the two handshake cases branch on GetParam; the others expect the same frames and logs
// whichever side opened the connection.
INSTANTIATE_TEST_SUITE_P(BothRoles, PairedSource,
                         ::testing::Values(Role::SourceServes, Role::SourceJoins),
                         PairedSource::Name);

// The side that answers echoes the very message object it received: `extra` and the unknown
// field 9 come back after the new step, byte for byte.
TEST_P(PairedSource, HandshakeEchoesExtraAndUnknownFields) {
  const std::vector<Frame> steps = host_->Of(SceneMessageId::Connected);
  for (const Frame& step : steps) EXPECT_EQ(step.requestId, 0u);
  if (GetParam() == Role::SourceServes) {
    // The count is asserted, not merely expected, because the indexing that follows would read
    // past the end of a shorter vector.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].payload, testing::HandshakeBytes(ToStep(ConnectedStep::Welcome)));
  } else {
    // The joining source opened with a bare Hello, then answered the host's Welcome.
    ASSERT_EQ(steps.size(), 2u);
    Connected hello;
    hello.set_step(ToStep(ConnectedStep::Hello));
    // Comparing serialized bytes instead of fields also proves that the Hello carries nothing
    // besides its step.
    EXPECT_EQ(steps[0].payload, hello.SerializeAsString());
    EXPECT_EQ(steps[1].payload, testing::HandshakeBytes(ToStep(ConnectedStep::Ready)));
  }
}

// Each side answers only its own cue, as often as it comes: a server answers every Hello with a
// Welcome, a client every Welcome with a Ready; any other step is ignored.
TEST_P(PairedSource, HandshakeStepsAreAnsweredOnlyByTheirSide) {
  const bool serving = GetParam() == Role::SourceServes;
  // Steps 1, 2 and 3 are Hello, Welcome and Ready; 0 and 7 are outside the handshake and must be
  // ignored in both roles.
  for (int32_t step : {1, 2, 3, 0, 7}) {
    // The pairing itself has already left one or two Connected frames, so each round measures
    // growth from its own baseline.
    const size_t before = host_->Of(SceneMessageId::Connected).size();
    Connected message;
    message.set_step(step);
    source_->rendezvous().ipc()->HandleConnected(message);
    // Zero stands for no answer. A serving source turns 1 into 2 and a joining one turns 2 into 3,
    // so in either role exactly one of the five rounds adds a frame.
    const int32_t answer = serving ? (step == 1 ? 2 : 0) : (step == 2 ? 3 : 0);
    // A missing answer gives Pump nothing to wait for, so the traffic is flushed before the frames
    // are counted.
    Flush();
    const std::vector<Frame> steps = host_->Of(SceneMessageId::Connected);
    ASSERT_EQ(steps.size(), before + (answer ? 1 : 0)) << "step " << step;
    if (answer) {
      EXPECT_EQ(steps.back().As<Connected>().step(), answer) << "step " << step;
    }
    // A repeated or stray step must leave an established connection up.
    EXPECT_EQ(source_->rendezvous().ipc()->status(), IPC::Status::Ready);
  }
}

TEST_P(PairedSource, SetupWithCreateWindowAnnouncesAndDropsTheWindowBeforeTheReply) {
  SceneSetupRequest request;
  request.set_source_name(testing::kSourceName);
  request.set_target_top(0);
  request.set_target_left(0);
  request.set_target_bottom(720);
  request.set_target_right(1280);
  // The four window edges all differ, so a swapped pair of coordinates would show in both the
  // created message and the listener's parameters.
  request.set_window_top(10);
  request.set_window_left(20);
  request.set_window_bottom(110);
  request.set_window_right(220);
  request.set_create_window(true);
  // Added in descending order, so the check on {2, 1} also catches a source that sorts the
  // formats.
  request.add_pixel_formats(2);
  request.add_pixel_formats(1);
  request.set_buffer_modes(3);
  request.set_limit(100);
  request.set_device_scale_factor(1.5f);
  request.set_depth(24);
  request.set_depth_per_component(8);
  host_->Send(ToId(SceneMessageId::SceneSetupRequest), request, 42);
  // The reply is the last of the three expected frames, so once it is here the whole order can be
  // compared.
  ASSERT_TRUE(Pump([&] { return !host_->Of(SceneMessageId::SceneSetupReply).empty(); }));

  EXPECT_EQ(host_->Order(), (std::vector<uint32_t>{ToId(SceneMessageId::SceneWindowCreated),
                                                   ToId(SceneMessageId::SceneWindowDestroyed),
                                                   ToId(SceneMessageId::SceneSetupReply)}));
  const Frame created = host_->Of(SceneMessageId::SceneWindowCreated)[0];
  const Frame destroyed = host_->Of(SceneMessageId::SceneWindowDestroyed)[0];
  const Frame reply = host_->Of(SceneMessageId::SceneSetupReply)[0];
  EXPECT_EQ(created.requestId, 42u);
  // The window announces its own end through SendToHost, which passes request id 0, whereas the
  // created message and the reply belong to request 42.
  EXPECT_EQ(destroyed.requestId, 0u);
  EXPECT_EQ(reply.requestId, 42u);
  const auto window = created.As<SceneWindowCreated>();
  EXPECT_EQ((SceneRect{window.top(), window.left(), window.bottom(), window.right()}),
            (SceneRect{10, 20, 110, 220}));
  // The id is taken from the created message, so this ties both notices to the same window without
  // assuming its value.
  EXPECT_EQ(destroyed.As<SceneWindowDestroyed>().window_id(), window.window_id());
  EXPECT_EQ(destroyed.As<SceneWindowDestroyed>().status(), 1);
  EXPECT_EQ(source_->windowCount(), 0u);

  const SceneSetupParams& p = listener_->setup;
  EXPECT_EQ(p.sourceName, testing::kSourceName);
  EXPECT_EQ(p.target, (SceneRect{0, 0, 720, 1280}));
  EXPECT_EQ(p.window, (SceneRect{10, 20, 110, 220}));
  EXPECT_TRUE(p.createWindow);
  EXPECT_EQ(p.pixelFormats, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(p.bufferModes, 3u);
  EXPECT_EQ(p.limit, 100u);
  EXPECT_FLOAT_EQ(p.deviceScaleFactor, 1.5f);
  EXPECT_EQ(p.depth, 24);
  EXPECT_EQ(p.depthPerComponent, 8);
  EXPECT_EQ(p.requestId, 42u);
}

// A refused set-up still carries all eight fields on the wire, zeros included.
TEST_P(PairedSource, SetupReplyCarriesEveryFieldEvenWhenZero) {
  // Sent without a preceding request, so the reply is expected to carry request id 0.
  source_->SendSceneSetupReply(SceneSetupResult{405, false, {}, 0, 0, 0});
  ASSERT_TRUE(Pump([&] { return !host_->Of(SceneMessageId::SceneSetupReply).empty(); }));
  const Frame reply = host_->Of(SceneMessageId::SceneSetupReply)[0];
  EXPECT_EQ(reply.requestId, 0u);
  // Setting a field to zero explicitly puts it on the wire, while an unset one would be left out.
  // The total is 7 * 2 + 3 = 17 bytes, and each omitted zero would make it two bytes shorter.
  SceneSetupReply expected;
  expected.set_top(0);
  expected.set_left(0);
  expected.set_bottom(0);
  expected.set_right(0);
  expected.set_flag(false);
  expected.set_pixel_format(0);
  expected.set_buffer_mode(0);
  expected.set_status(405);
  EXPECT_EQ(reply.payload, expected.SerializeAsString());
  EXPECT_EQ(reply.payload.size(), 7 * 2 + 3u);  // seven one-byte fields, status 405 in two bytes
}

TEST_P(PairedSource, HostMessagesReachTheListeners) {
  TargetCoordinateSystem coordinates;
  // Bottom and right are left unset and read as zero, hence the expected rectangle {5, 6, 0, 0}.
  coordinates.set_top(5);
  coordinates.set_left(6);
  host_->Send(ToId(SceneMessageId::TargetCoordinateSystem), coordinates);
  TargetScreenInfoChanged screen;
  screen.set_device_scale_factor(2.0f);
  screen.set_depth(30);
  screen.set_depth_per_component(10);
  host_->Send(ToId(SceneMessageId::TargetScreenInfoChanged), screen);
  host_->Send(ToId(SceneMessageId::Disconnected), Disconnected());
  Flush();
  EXPECT_EQ(listener_->log,
            (std::vector<std::string>{"coordinates", "screen", "disconnected", "quit"}));
  EXPECT_EQ(listener_->coordinates, (SceneRect{5, 6, 0, 0}));
  // The source keeps the coordinates as well as passing them on, so they can be queried after the
  // message.
  EXPECT_EQ(source_->coordinateSystem(), (SceneRect{5, 6, 0, 0}));
  EXPECT_FLOAT_EQ(listener_->screen.deviceScaleFactor, 2.0f);
  EXPECT_EQ(listener_->screen.depth, 30);
  EXPECT_EQ(listener_->screen.depthPerComponent, 10);
  // A Disconnected message is news for the listeners, not for the connection.
  EXPECT_EQ(source_->rendezvous().state(), SceneRendezvous::State::Paired);
}

// Input and focus reach the listeners only for an open window; a closed window and an id never
// used are dropped without an answer.
TEST_P(PairedSource, InputAndFocusForClosedWindowsAreDropped) {
  std::shared_ptr<SourceWindowImpl> open, closed;
  source_->CreateWindow(open, {0, 0, 10, 10}, 0);
  source_->CreateWindow(closed, {0, 0, 10, 10}, 0);
  const uint32_t openId = open->windowId();
  const uint32_t closedId = closed->windowId();
  // The first id is the low half of fmix64 of the kernel id of the thread that made the source
  // (this one, in SetUp).
  EXPECT_EQ(openId, static_cast<uint32_t>(fmix64(static_cast<uint64_t>(gettid()))));
  EXPECT_EQ(closedId, openId + 1);
  closed.reset();
  Flush();
  const size_t framesBefore = host_->frames.size();
  listener_->log.clear();

  for (uint32_t id : {closedId, openId + 7, openId}) {
    TargetInputEvent event;
    event.set_type(9);
    event.set_extra(99);
    event.set_code(3);
    event.set_x(-4);
    event.set_y(5);
    event.set_window_id(id);
    event.set_modifiers(2048);
    event.set_character(0x263A);
    host_->Send(ToId(SceneMessageId::TargetInputEvent), event);
    Focus focus;  // only the window id: focused reads as true
    focus.set_window_id(id);
    host_->Send(ToId(SceneMessageId::Focus), focus);
  }
  Flush();
  const std::string id = std::to_string(openId);
  EXPECT_EQ(listener_->log, (std::vector<std::string>{"input " + id, "focus " + id + " on", "quit"}));
  EXPECT_EQ(listener_->input.type, 9);
  EXPECT_EQ(listener_->input.code, 3);
  EXPECT_EQ(listener_->input.x, -4);
  EXPECT_EQ(listener_->input.y, 5);
  EXPECT_EQ(listener_->input.modifiers, 2048u);
  EXPECT_EQ(listener_->input.character, 0x263Au);
  EXPECT_EQ(host_->frames.size(), framesBefore);  // nothing answered
}

TEST_P(PairedSource, ListenersAddedTwiceHearTwiceAndLeaveTogether) {
  auto second = std::make_shared<RecordingListener>();
  source_->AddListener(second);
  source_->AddListener(second);
  // A null listener must be ignored; the flush that follows would otherwise have to call it.
  source_->AddListener(nullptr);
  Flush();
  // Each registration counts separately, so one flush gives two entries.
  EXPECT_EQ(second->Count("quit"), 2u);
  // One removal takes out both registrations, as the unchanged count after the second flush shows.
  source_->RemoveListener(second);
  // Removing a listener that was never added must leave the others in place.
  source_->RemoveListener(std::make_shared<RecordingListener>());
  Flush();
  EXPECT_EQ(second->Count("quit"), 2u);
  // The fixture's listener is registered once and hears both flushes, which shows that the
  // removals did not touch it.
  EXPECT_EQ(listener_->Count("quit"), 2u);
}

}  // namespace
}  // namespace kova::scene
