#pragma once

// Ids and value sets of the scene schema (proto/scene.proto).
//
// A scene message travels as the payload of one IPC frame:
//
//   +-------------+----------------------------------------------+-----------------+
//   | length byte | kova.ipc.Header                              | payload         |
//   |             | service_id 3000, message_id (SceneMessageId),| the serialised  |
//   |             | request_id where the table below reads one   | message         |
//   +-------------+----------------------------------------------+-----------------+
//
// The browser (proto/browser/browser_protocol.h) and input-method
// (proto/browser/ime_protocol.h) messages share the service id with ids of their own.
//
// No field of the schema is an enumeration; the enums below name the values a field carries, and
// a receiver decides what a value outside its set does.

#include <cstdint>

#include <google/protobuf/stubs/common.h>

namespace kova::scene {

inline constexpr uint32_t kSceneServiceId = 3000;

// Message ids of service 3000 for the scene schema. Ids 14 to 16 are unassigned; RectType has no
// id (it only travels inside TargetBufferUpdated).
enum class SceneMessageId : uint32_t {
  Connected = 0,                // both: handshake step; request id 0
  Disconnected = 1,             // host to source
  SceneSetupRequest = 2,        // host to source; request id read, the reply repeats it
  SceneSetupReply = 3,          // source to host; the set-up's request id, 0 when refused
  SceneBufferCreated = 4,       // source to host
  SceneWindowCreated = 5,       // source to host; the request id of the asking request
  SceneWindowDestroyed = 6,     // source to host
  SceneWindowUpdated = 7,       // source to host
  TargetBufferUpdated = 8,      // source to host
  TargetInputEvent = 9,         // host to source
  CursorChanged = 10,           // source to host
  TargetScreenInfoChanged = 11, // host to source
  Quit = 12,                    // host to source
  TargetCoordinateSystem = 13,  // host to source
  Focus = 17,                   // host to source
};

// `step` of Connected.
enum class ConnectedStep : int32_t {
  Hello = 1,    // client side, once its transport is connected
  Welcome = 2,  // server side, in answer to Hello
  Ready = 3,    // client side, in answer to Welcome
};

// `status` of SceneSetupReply: one code per refused condition, 200 when every check passed.
enum class SceneSetupStatus : uint32_t {
  Accepted = 200,
  SourceNameMismatch = 400,
  NoPixelFormat = 401,
  NoBufferMode = 402,
  EmptyTargetRect = 403,
  BufferTooLarge = 404,
  WindowOutsideTarget = 405,
  LimitTooLarge = 406,
  BadScaleFactor = 407,
  BadDepth = 408,
  BadDepthPerComponent = 409,
};

// `type` of TargetInputEvent. Values 2, 3 and anything outside the set still reach listeners.
enum class InputEventType : int32_t {
  MouseDown = 0,   // code: MouseButtonCode
  MouseUp = 1,     // code: MouseButtonCode
  MouseWheel = 4,  // code: vertical delta
  MouseMove = 5,
  KeyDown = 6,     // code: virtual-key code
  KeyUp = 7,       // code: virtual-key code
  Char = 8,        // character: UTF-16 code unit
};

// `code` of MouseDown and MouseUp; other values reach the engine unchanged.
enum class MouseButtonCode : int32_t {
  Left = 1,
  Middle = 2,
  Right = 3,
};

// Bits of `modifiers` of TargetInputEvent.
enum class InputModifier : uint32_t {
  CapsLock = 1u << 0,
  Shift = 1u << 1,
  Control = 1u << 2,
  Alt = 1u << 3,
  Command = 1u << 4,
  NumLock = 1u << 5,
  KeyPad = 1u << 6,        // the key is on the numeric keypad
  IsLeft = 1u << 7,        // the left one of a pair of keys
  IsRight = 1u << 8,       // the right one of a pair of keys
  LeftButton = 1u << 9,    // mouse events only
  MiddleButton = 1u << 10, // mouse events only
  RightButton = 1u << 11,  // mouse events only
};

// `cursor` of CursorChanged.
enum class HostCursor : int32_t {
  None = 0,  // no cursor
  Arrow = 1,
  IBeam = 2,  // text beam
  Hand = 3,
};

// Shuts the protocol-buffer library down. Called once by the process entry as its very last
// step; no message object may be used afterwards.
inline void ShutdownSceneLibrary() { google::protobuf::ShutdownProtobufLibrary(); }

}  // namespace kova::scene
