#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kova::ipc {

// The value of one registry attribute: a type tag and one payload. The tags equal the field
// numbers of kova.ipc.server_list.AttributeValue. Copies are deep.
//
// The payload is tagged: a getter of another type than the stored one answers that type's zero
// value (false, 0, 0.0 or the empty string), never a reinterpretation of other bytes.
class Variant {
 public:
  enum class Type : uint32_t {
    None = 1,
    Bool = 2,
    Int64 = 3,
    UInt64 = 4,
    Double = 5,
    String = 6,
    Bytes = 7,
  };

  Variant() = default;

  Type GetType() const { return type_; }

  void SetBool(bool value);
  void SetInt64(int64_t value);
  void SetUInt64(uint64_t value);
  void SetDouble(double value);
  void SetString(const std::string& value);
  // `value` is NUL-terminated; null sets the empty string.
  void SetString(const char* value);
  void SetBytes(const std::string& value);
  // Back to None.
  void Reset();

  bool GetBool() const;
  int64_t GetInt64() const;
  uint64_t GetUInt64() const;
  double GetDouble() const;
  // The payload of a String (GetString) or Bytes (GetBytes) value, else the empty string. The
  // reference stays valid until the next change of this object.
  const std::string& GetString() const;
  const std::string& GetBytes() const;
  // Copies the payload into `out` and answers true only for a String value; otherwise `out` is
  // left alone and the answer is false. A null `out` answers false.
  bool GetString(std::string* out) const;

  bool operator==(const Variant& other) const;

 private:
  Type type_ = Type::None;
  // One scalar slot for Bool, Int64, UInt64 and Double (bit pattern of the value); text_ for
  // String and Bytes. Unused slots are zero/empty.
  uint64_t scalar_ = 0;
  std::string text_;
};

// One registry entry as its users see it.
struct ServerEntry {
  // The connect address, the registry's unique key (compared byte for byte).
  std::string name;
  // Process id of the server's owner; 0 in ServerList::Add means "the calling process".
  uint32_t pid = 0;
  // Attribute values by name, ordered by the names' bytes.
  std::map<std::string, Variant> attributes;

  bool operator==(const ServerEntry& other) const = default;
};

}  // namespace kova::ipc
