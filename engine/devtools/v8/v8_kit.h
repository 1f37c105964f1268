// The page side of page values: a small script object ("kit") made once in every page context
// the layer works in, and the value descriptors that carry values between it and the host.
//
// The kit keeps page objects the host holds handles of in a table of integer keys (key 1 is the
// context's global object) and answers every operation with a descriptor, by value. A handle on
// the host is (context, key); its release drops the key. Nothing the host sends is ever turned
// into script text: operations are calls of the kit's fixed functions whose arguments are these
// descriptors, passed as protocol call arguments.
//
// Descriptor (one JSON object):
//   {"u":1}                      undefined
//   {"v":<null|bool|number|string>}   null, a boolean, a finite number other than -0, a string
//   {"n":"NaN"|"Infinity"|"-Infinity"|"-0"}
//   {"k":<key>,"t":"o"|"a"|"f"|"d","s":<name>}   a page object held under key: object, array,
//                                 function (s: its name), date; only from the page
//   {"o":[[<key>,<descriptor>,<attributes>],...]}  host-side object, built in the page
//   {"a":[<descriptor>,...]}     host-side array, built in the page
// A page call of a function the host made arrives as the binding payload
//   {"f":<function id>,"r":<descriptor of this>,"a":[<descriptor>,...]}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "engine/devtools/session/page_keys.h"

namespace kova::engine {

// The key of the global object in every kit.
inline constexpr int64_t kGlobalKey = 1;

// Calls of the kit's functions a context passes a second, and characters of their payloads; the
// surplus is dropped in the page, before it is serialized and crosses the pipe (a page calling
// a host function in a loop would otherwise slow every window). A real page calls a few times a
// frame.
inline constexpr int kKitCallsPerSecond = 1000;
inline constexpr int kKitCallCharsPerSecond = 8 << 20;

// Function declaration (for Runtime.callFunctionOn in a context) that makes the kit: called with
// the binding name and PageCallHandoffKey(), it takes the binding function from the page script
// (or, in a document the page script did not reach, from the global), removes its global name
// and returns the kit.
const char* V8KitSource();
// Function declaration called on the kit with the operation name and its arguments.
const char* V8KitDispatch();

// A descriptor as read from the page, checked. Anything malformed reads as undefined.
struct V8Descriptor {
  enum class Kind { Undefined, Null, Bool, Number, String, Object } kind = Kind::Undefined;
  bool boolean = false;
  double number = 0;
  std::string string;    // String: the text; Object: the function name ("s")
  int64_t key = 0;       // Object
  char object_type = 'o';  // Object: 'o', 'a', 'f' or 'd'
};
V8Descriptor ParseV8Descriptor(const rapidjson::Value* json);

// Parses JSON text from a page (a descriptor, a call payload) into `doc` with every number read
// exactly, so that a page's number reaches the host as the same double. False on a parse error
// or when the text is not one object.
bool ParseV8Json(std::string_view text, rapidjson::Document& doc);

}  // namespace kova::engine
