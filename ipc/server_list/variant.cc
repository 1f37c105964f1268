/*
 * Implements a tagged value: type_ says which kind is held, numbers and bools live as 64 raw bits
 * in scalar_, strings and bytes in text_. Setters go through Reset first, so the unused field
 * stays zero or empty, and equality relies on that. Getters convert nothing: a wrong type yields
 * zero, false or an empty string.
 */
#include <cstring>

#include "ipc/server_list/server_entry.h"

namespace kova::ipc {
namespace {

// Never destroyed, so references handed out by the getters stay valid even during static
// destruction.
const std::string& EmptyString() {
  static const std::string* const empty = new std::string();
  return *empty;
}

}  // namespace

void Variant::SetBool(bool value) {
  Reset();
  type_ = Type::Bool;
  scalar_ = value ? 1 : 0;
}

void Variant::SetInt64(int64_t value) {
  Reset();
  type_ = Type::Int64;
  scalar_ = static_cast<uint64_t>(value);
}

void Variant::SetUInt64(uint64_t value) {
  Reset();
  type_ = Type::UInt64;
  scalar_ = value;
}

void Variant::SetDouble(double value) {
  Reset();
  type_ = Type::Double;
  std::memcpy(&scalar_, &value, sizeof value);
}

void Variant::SetString(const std::string& value) {
  Reset();
  type_ = Type::String;
  text_ = value;
}

void Variant::SetString(const char* value) { SetString(std::string(value ? value : "")); }

void Variant::SetBytes(const std::string& value) {
  Reset();
  type_ = Type::Bytes;
  text_ = value;
}

// Swapping with a temporary releases the old text's storage, which clear() need not do.
void Variant::Reset() {
  type_ = Type::None;
  scalar_ = 0;
  std::string().swap(text_);
}

bool Variant::GetBool() const { return type_ == Type::Bool && scalar_ != 0; }

int64_t Variant::GetInt64() const {
  return type_ == Type::Int64 ? static_cast<int64_t>(scalar_) : 0;
}

uint64_t Variant::GetUInt64() const { return type_ == Type::UInt64 ? scalar_ : 0; }

double Variant::GetDouble() const {
  if (type_ != Type::Double) return 0.0;
  double value;
  std::memcpy(&value, &scalar_, sizeof value);
  return value;
}

const std::string& Variant::GetString() const {
  return type_ == Type::String ? text_ : EmptyString();
}

const std::string& Variant::GetBytes() const {
  return type_ == Type::Bytes ? text_ : EmptyString();
}

bool Variant::GetString(std::string* out) const {
  if (out == nullptr || type_ != Type::String) return false;
  *out = text_;
  return true;
}

// By the same rule 0.0 and -0.0 are unequal, as are an Int64 and a UInt64 of 5.
bool Variant::operator==(const Variant& other) const {
  // Doubles compare by bit pattern so that a value read back equals the value written, NaN
  // included.
  return type_ == other.type_ && scalar_ == other.scalar_ && text_ == other.text_;
}

}  // namespace kova::ipc
