#include "ipc/server_list/registry_format.h"

#include <cstring>

#include "proto/server_list.pb.h"

namespace kova::ipc::registry_format {
namespace {

namespace pb = server_list;

Variant ToVariant(const pb::Attribute& attribute) {
  Variant variant;
  if (!attribute.has_value()) return variant;
  const pb::AttributeValue& value = attribute.value();
  if (value.has_bool_value()) {
    variant.SetBool(value.bool_value());
  } else if (value.has_int64_value()) {
    variant.SetInt64(value.int64_value());
  } else if (value.has_uint64_value()) {
    variant.SetUInt64(value.uint64_value());
  } else if (value.has_double_value()) {
    variant.SetDouble(value.double_value());
  } else if (value.has_string_value()) {
    variant.SetString(value.string_value());
  } else if (value.has_bytes_value()) {
    variant.SetBytes(value.bytes_value());
  }
  return variant;
}

void FromVariant(const Variant& variant, pb::AttributeValue* value) {
  switch (variant.GetType()) {
    case Variant::Type::None: break;
    case Variant::Type::Bool: value->set_bool_value(variant.GetBool()); break;
    case Variant::Type::Int64: value->set_int64_value(variant.GetInt64()); break;
    case Variant::Type::UInt64: value->set_uint64_value(variant.GetUInt64()); break;
    case Variant::Type::Double: value->set_double_value(variant.GetDouble()); break;
    case Variant::Type::String: value->set_string_value(variant.GetString()); break;
    case Variant::Type::Bytes: value->set_bytes_value(variant.GetBytes()); break;
  }
}

}  // namespace

void ParseList(const uint8_t* data, size_t size, pb::List* list) {
  list->Clear();
  // Parsing stops at the first zero byte where a tag is expected and then reports failure; what
  // was read is kept either way, so the answer is not consulted.
  list->ParsePartialFromArray(data, static_cast<int>(size));
  // A server cut short by garbage, without its name or pid, is not an entry: it could never be
  // connected to nor pruned.
  auto* servers = list->mutable_servers();
  for (int i = servers->size() - 1; i >= 0; --i) {
    if (!servers->Get(i).has_name() || !servers->Get(i).has_pid()) servers->DeleteSubrange(i, 1);
  }
}

std::vector<ServerEntry> EntriesFromList(const pb::List& list) {
  std::vector<ServerEntry> entries;
  entries.reserve(list.servers_size());
  for (const pb::Server& server : list.servers()) {
    ServerEntry& entry = entries.emplace_back();
    entry.name = server.name();
    entry.pid = static_cast<uint32_t>(server.pid());
    for (const pb::Attribute& attribute : server.attributes()) {
      entry.attributes[attribute.name()] = ToVariant(attribute);
    }
  }
  return entries;
}

void SetAttributes(const ServerEntry& entry, pb::Server* server) {
  server->clear_attributes();
  for (const auto& [name, variant] : entry.attributes) {
    pb::Attribute* attribute = server->add_attributes();
    attribute->set_name(name);
    FromVariant(variant, attribute->mutable_value());
  }
}

bool WriteList(const pb::List& list, uint8_t* data, size_t size, std::vector<uint8_t>* scratch) {
  // Serialise aside first: a list that does not fit must leave the stored one intact.
  const size_t length = list.ByteSizeLong();
  if (length > size) return false;
  scratch->resize(length);
  if (length > 0 && !list.SerializePartialToArray(scratch->data(), static_cast<int>(length))) {
    return false;
  }
  if (length > 0) std::memcpy(data, scratch->data(), length);
  std::memset(data + length, 0, size - length);
  return true;
}

}  // namespace kova::ipc::registry_format
